// tests/support/mock_upstream.hpp: a scripted inference server on loopback.
// It records every request and answers each with the next script: a status,
// headers and body, or a chunked stream with delays that may end abruptly,
// or no answer at all. Runs on its own thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "http/io_pool.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace corvanth::testing {

struct Recorded {
  std::string method;
  std::string target;
  std::vector<http::Header> headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
  bool has(std::string_view name) const;
};

struct Script {
  // A chunk with this delay waits for MockUpstream::release().
  static constexpr std::chrono::milliseconds kOnCommand{-1};
  int status = 200;
  std::vector<http::Header> headers = {{"content-type", "application/json"}};
  std::string body = R"({"id":"x","usage":{"prompt_tokens":3,"completion_tokens":4}})";
  // A streamed body: each chunk after its delay; then the end, or an abrupt
  // close when `abort` is set.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  bool stream = false;
  bool abort = false;
  bool never_answer = false;  // hold the request open without an answer (until the caller leaves)
  // After its chunks, send the last one again and again, as fast as the
  // peer takes it, until the peer leaves.
  bool endless = false;
  // After its chunks, keep the stream open (no end) until the peer leaves.
  bool hold_open = false;
};

// A 200 event-stream answer of these chunks, sent at once; with `abort`, the
// connection is cut after them.
Script event_stream(std::vector<std::string> chunks, bool abort = false);

class MockUpstream {
 public:
  MockUpstream();
  ~MockUpstream();
  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }
  void push(Script s);
  std::vector<Recorded> requests() const;
  // Waits (up to 10 s) until `n` streamed or held answers have been given up
  // because the peer closed its connection; returns whether that many were.
  bool wait_abandoned(std::size_t n);
  // Waits (up to 10 s) until `n` requests have come; returns whether they did.
  bool wait_requests(std::size_t n);
  // Waits (up to 10 s) until exactly `n` held answers (never_answer) are
  // waiting for their caller; returns whether that came to be.
  bool wait_held(std::size_t n);
  std::size_t abandoned() const {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  // Lets one chunk that waits for a command (Script::kOnCommand) go: the
  // one waiting now, or else the next to come.
  void release();
  // Forgets the scripts not used yet.
  void drop_scripts();
  // Waits until no streamed byte has been handed to a socket for `quiet`:
  // the peers have stopped pulling. False when that has not come within
  // `limit`, or the bytes streamed passed `cap` first.
  bool wait_still(std::chrono::milliseconds quiet, std::chrono::milliseconds limit, std::uint64_t cap);
  // Streamed body bytes handed to the sockets so far.
  std::uint64_t streamed_bytes() const { return streamed_.load(); }

 private:
  friend class ScriptedBody;
  void note_streamed(std::size_t n);
  boost::asio::awaitable<http::Response> handle(http::Request req);
  // Waits on `timer` until a release is there to take, or `abandoned`.
  boost::asio::awaitable<void> take_release(boost::asio::steady_timer& timer, const bool& abandoned);
  void note_abandoned();
  mutable std::mutex mu_;
  std::condition_variable changed_;  // requests, held and abandoned answers changed
  std::size_t abandoned_ = 0;
  std::size_t held_ = 0;
  std::size_t releases_ = 0;
  std::vector<boost::asio::steady_timer*> waiting_;  // bodies waiting for a release
  std::atomic<std::uint64_t> streamed_{0};
  std::deque<Script> scripts_;
  std::vector<Recorded> requests_;
  std::unique_ptr<http::IoPool> pool_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

// "http://127.0.0.1:PORT" for a loopback port that refuses connections (the
// same for the whole run).
std::string refused_base();

}  // namespace corvanth::testing
