// server/state/redis.hpp: one connection to a Redis server per worker,
// through hiredis's async context driven by the worker's io_context (an
// adapter on a stream descriptor: no thread of its own, no second reactor).
// Scripts run by EVALSHA, sent again whole after NOSCRIPT. A command that
// gets no answer within the time limit drops the connection; a lost
// connection is made again with a growing backoff. Every member is called
// on the connection's own thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/url.hpp"

namespace boost::asio {
class io_context;
}

namespace corvanth::server {

// A reply as Redis gave it.
struct RedisValue {
  enum class Type { Nil, Integer, Text, Array, Error };
  Type type = Type::Nil;
  long long integer = 0;
  std::string text;  // a bulk or status string, or an error's message
  std::vector<RedisValue> items;
};

// A Lua script and its SHA-1 (as EVALSHA names it).
struct RedisScript {
  explicit RedisScript(std::string text);
  std::string text;
  std::string sha;
};

class RedisLink;

// The keys and other arguments of a script's run, written as Redis reads
// them (RESP bulk strings) as they are added: no list of strings is kept.
// Every key comes before the first other argument.
class RedisArgs {
 public:
  RedisArgs() { body_.reserve(512); }
  RedisArgs& key(std::string_view text) {
    ++keys_;
    return bulk(text);
  }
  RedisArgs& arg(std::string_view text) { return bulk(text); }

 private:
  friend class RedisLink;
  RedisArgs& bulk(std::string_view text);
  std::string body_;
  std::size_t keys_ = 0;
  std::size_t count_ = 0;
};

// What the connection's owner is told of: whether Redis can be reached.
class RedisWatcher {
 public:
  virtual ~RedisWatcher() = default;
  virtual void reachable(bool yes) = 0;
};

class RedisConnection {
 public:
  RedisConnection(boost::asio::io_context& ctx, RedisAddress address, std::chrono::milliseconds timeout,
                  std::shared_ptr<RedisWatcher> watcher);
  ~RedisConnection();  // on its thread, or after its io_context has stopped
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Runs `script` with `keys` and `args`: its reply (an error reply
  // included), or nothing when Redis could not be asked or did not answer
  // in time.
  // `script` lives as long as the program.
  boost::asio::awaitable<std::optional<RedisValue>> eval(const RedisScript& script, RedisArgs args);
  // The same, its reply (or nothing) given to `done` after hiredis's own
  // callback has returned; on the connection's thread.
  void eval(const RedisScript& script, RedisArgs args, std::function<void(std::optional<RedisValue>)> done);
  // The same, with no one waiting for the reply; from any thread.
  void eval_detached(const RedisScript& script, RedisArgs args);

  // Whether a connection is up (or being made) now.
  bool connected() const;

 private:
  std::shared_ptr<RedisLink> link_;
};

}  // namespace corvanth::server
