// http/session.hpp: the two protocol adapters (internal to http/).
#pragma once
#include <memory>
#include <string>

#include <chrono>
#include <exception>
#include <string_view>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/message.hpp"
#include "http/server.hpp"

namespace corvanth::http {

// A connection that has not sent a complete request within kFirstRequest of
// opening is closed: no bytes, a partial head, or, over HTTP/2, a preface
// and SETTINGS without a request. Each stage that owns the socket names how
// to close it; met() disarms. Runs on the connection's thread.
class FirstRequest : public std::enable_shared_from_this<FirstRequest> {
 public:
  static constexpr std::chrono::seconds kFirstRequest{10};
  explicit FirstRequest(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  void arm() {
    timer_.expires_after(kFirstRequest);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->met_) return;
      self->met_ = true;
      if (self->close_) self->close_();
    });
  }
  void on_expiry(std::function<void()> close) { close_ = std::move(close); }
  void met() {
    met_ = true;
    close_ = nullptr;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  std::function<void()> close_;
  bool met_ = false;
};

// Runs the handler. An exception it lets out is logged at ERROR and answered
// 500; the connection and its other requests go on.
boost::asio::awaitable<Response> answer_request(const Handler& handler, Request req);

// The completion of a coroutine spawned on its own: an exception that ended
// it is logged at ERROR (what names the coroutine), never dropped.
struct LogFailure {
  std::string_view what;
  void operator()(std::exception_ptr e) const;
};

// `preread`: bytes the listener already read from the socket.
boost::asio::awaitable<void> run_http1(boost::asio::ip::tcp::socket socket, std::string preread,
                                       std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<FirstRequest> first,
                                       std::shared_ptr<ServerCounters> counters);
boost::asio::awaitable<void> run_http2(boost::asio::ip::tcp::socket socket, std::string preread,
                                       std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<FirstRequest> first,
                                       std::shared_ptr<ServerCounters> counters);

}  // namespace corvanth::http
