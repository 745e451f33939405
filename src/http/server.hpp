// http/server.hpp: the listener. Accepts on the pool, hands each connection
// to a worker round-robin, and picks the protocol from the client's first
// bytes: the HTTP/2 connection preface means cleartext HTTP/2, anything else
// HTTP/1.1. One coroutine per connection; an error ends only that connection.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "http/io_pool.hpp"
#include "http/message.hpp"

namespace corvanth::http {

// What a listener's connections report back to it; shared with the sessions.
struct ServerCounters {
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> exchanges{0};  // requests between read and fully answered
  std::atomic<std::size_t> accept_pauses{0};  // accepts that failed for want of descriptors or memory
};

// Counts one exchange while it lives.
class ExchangeCount {
 public:
  explicit ExchangeCount(ServerCounters& c) : c_(c) { ++c_.exchanges; }
  ~ExchangeCount() { release(); }
  // No longer counted: a shutdown does not wait for it.
  void release() {
    if (counted_) --c_.exchanges;
    counted_ = false;
  }
  ExchangeCount(const ExchangeCount&) = delete;
  ExchangeCount& operator=(const ExchangeCount&) = delete;

 private:
  ServerCounters& c_;
  bool counted_ = true;
};

class Server {
 public:
  // Opens the listening socket (address reuse on, as servers do).
  static Result<std::unique_ptr<Server>, OsError> listen(IoPool& pool,
                                                         const boost::asio::ip::tcp::endpoint& at,
                                                         Handler handler);
  ~Server();
  // The bound address (the real port when 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Starts accepting on the pool. Returns at once; `on_error` is called if the
  // accept loop ever ends with an error.
  void start(std::function<void(const std::string&)> on_error = {});
  // Stops accepting (open connections go on). Thread-safe.
  void stop_accepting();
  // Requests being handled or answered now, streams included. Thread-safe.
  std::size_t open_exchanges() const;
  // How often accepting paused for want of descriptors or memory. Thread-safe.
  std::size_t accept_pauses() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanth::http
