/*
 * Accepts connections in one coroutine on the pool's first context and runs each admitted one as
 * its own coroutine on the context its socket was made for. There the opening bytes select the
 * HTTP/1 or HTTP/2 session, which takes over the socket, the bytes already read and the
 * first-request timer. Shared counters link the two sides: the accept loop raises the connection
 * count, and the connection's coroutine lowers it on ending. The pool and the Server must outlive
 * the accept loop, which uses both by reference.
 */
#include "http/server.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "http/session.hpp"

namespace corvanth::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so callers
// unpack [ec, n] and decide for themselves.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Rethrowing is how the type behind an exception_ptr is recovered; `e` must not be null.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the first bytes either are the HTTP/2 preface or cannot be.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<ServerCounters> counters) {
  // Takes back the count that the accept loop added before spawning, on whichever path this
  // coroutine ends.
  struct Count {
    std::atomic<std::size_t>& n;
    ~Count() { --n; }
  } count{counters->connections};
  auto first = std::make_shared<FirstRequest>(socket.get_executor());
  first->arm();
  // Closing the socket makes the pending read finish with an error, which ends the coroutine. The
  // lambda refers to the local socket, so it must be replaced before that socket is moved away.
  first->on_expiry([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  std::string preread;
  char buf[64];
  while (preread.size() < kPreface.size()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), nothrow);
    if (ec) co_return;
    preread.append(buf, n);
    // Only the part received so far is compared: "PRI" still matches and reading goes on, while
    // "GET" differs at its first byte and ends the loop.
    const std::size_t k = std::min(preread.size(), kPreface.size());
    if (preread.compare(0, k, kPreface.substr(0, k)) != 0) break;
  }
  // One read can bring up to 64 bytes, more than the 24 of the preface, so the whole of preread
  // goes to the session and nothing sent early is lost.
  const bool h2 = preread.size() >= kPreface.size() && preread.starts_with(kPreface);
  first->on_expiry(nullptr);  // the session takes the socket, and names its own
  try {
    if (h2) {
      // counters is copied, not moved, because `count` still refers into it until this coroutine
      // ends.
      co_await run_http2(std::move(socket), std::move(preread), std::move(handler), first, counters);
    } else {
      co_await run_http1(std::move(socket), std::move(preread), std::move(handler), first, counters);
    }
  } catch (...) {
    // A connection's failure ends that connection only.
    log::error(log::kServer, "Connection failed: {}", describe(std::current_exception()));
  }
}

}  // namespace

asio::awaitable<Response> answer_request(const Handler& handler, Request req) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(std::move(req));
  } catch (...) {
    failure = std::current_exception();
  }
  log::error(log::kServer, "Request handler failed: {}", describe(failure));
  Response r;
  r.status = 500;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = "Internal Server Error";
  co_return r;
}

void LogFailure::operator()(std::exception_ptr e) const {
  // A coroutine that ended normally passes a null pointer, and nothing is logged.
  if (e) log::error(log::kServer, "{} failed: {}", what, describe(e));
}

// Open client connections are capped below the descriptor limit (each may
// also hold an upstream socket): past the cap a connection is accepted and
// closed at once, so the listener keeps its queue moving and /health
// answers once the flood's connections go.
std::size_t connection_cap() {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const auto soft = static_cast<std::size_t>(nofile.rlim_cur);
  // A soft limit of 1024 gives (1024 - 64) / 2 = 480 connections. At 128 or below the cap is 32,
  // which also keeps the subtraction from wrapping.
  return soft > 128 ? (soft - 64) / 2 : 32;
}

struct Server::Impl {
  IoPool& pool;
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<ServerCounters> counters = std::make_shared<ServerCounters>();
  std::size_t cap = connection_cap();
  // Only the accept loop touches these two times, so they need no lock. Each limits its own
  // warning to one a second.
  std::chrono::steady_clock::time_point last_refusal_log{};
  std::chrono::steady_clock::time_point last_pause_log{};

  asio::awaitable<void> accept_loop(std::function<void(const std::string&)> on_error) {
    for (;;) {
      // The context is chosen before accepting because the new socket is bound to it for life.
      asio::io_context& ctx = pool.next();
      auto [ec, socket] = co_await acceptor.async_accept(ctx, nothrow);
      if (ec) {
        // Out of descriptors or a transient error: keep serving.
        if (ec == asio::error::operation_aborted) co_return;
        // These errors may pass, so the loop goes on after a pause. Retrying at once could spin
        // while descriptors are still short.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
          ++counters->accept_pauses;
          const auto now = std::chrono::steady_clock::now();
          if (now - last_pause_log >= std::chrono::seconds(1)) {
            last_pause_log = now;
            log::warn(log::kServer, "Cannot accept connections ({}): retrying every 50 ms", ec.message());
          }
          asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(nothrow);
          continue;
        }
        if (on_error) on_error(ec.message());
        co_return;
      }
      // Only this loop raises the count, so no other accept can slip in between this check and the
      // increment below.
      if (counters->connections.load() >= cap) {
        socket.close(ec);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_refusal_log >= std::chrono::seconds(1)) {
          last_refusal_log = now;
          log::warn(log::kServer, "Connection limit reached ({} open): closing new connections", cap);
        }
        continue;
      }
      // Counted here and not in the coroutine, which may start later on another thread; otherwise
      // a burst could pass the cap before it was counted.
      ++counters->connections;
      // Turns off Nagle's algorithm so that small writes are not held back; a failure to set it
      // does not stop the connection.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ctx, serve_connection(std::move(socket), handler, counters), LogFailure{"Connection"});
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl.
Server::~Server() = default;

Result<std::unique_ptr<Server>, OsError> Server::listen(IoPool& pool, const tcp::endpoint& at,
                                                        Handler handler) {
  // Context 0 owns the acceptor, so the accept loop and the posted close run on the same worker
  // thread.
  tcp::acceptor acceptor(pool.context(0));
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(OsError::from_errno(ec.value()));
  auto impl = std::make_unique<Impl>(Impl{pool, std::move(acceptor),
                                          std::make_shared<const Handler>(std::move(handler))});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

tcp::endpoint Server::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

void Server::stop_accepting() {
  // The close is posted because an acceptor must not be used from two threads at once. The lambda
  // holds a plain pointer, so the Server has to live until it has run.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);  // the accept loop ends as aborted
  });
}

std::size_t Server::open_exchanges() const { return impl_->counters->exchanges.load(); }

std::size_t Server::accept_pauses() const { return impl_->counters->accept_pauses.load(); }

void Server::start(std::function<void(const std::string&)> on_error) {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(std::move(on_error)),
                 LogFailure{"Accept loop"});
}

}  // namespace corvanth::http
