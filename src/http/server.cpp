#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/session.hpp"

namespace corvanth::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the first bytes either are the HTTP/2 preface or cannot be.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler) {
  std::string preread;
  char buf[64];
  while (preread.size() < kPreface.size()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), nothrow);
    if (ec) co_return;
    preread.append(buf, n);
    const std::size_t k = std::min(preread.size(), kPreface.size());
    if (preread.compare(0, k, kPreface.substr(0, k)) != 0) break;
  }
  const bool h2 = preread.size() >= kPreface.size() && preread.starts_with(kPreface);
  try {
    if (h2) {
      co_await run_http2(std::move(socket), std::move(preread), std::move(handler));
    } else {
      co_await run_http1(std::move(socket), std::move(preread), std::move(handler));
    }
  } catch (const std::exception&) {
    // A connection's failure ends that connection only.
  }
}

}  // namespace

struct Server::Impl {
  IoPool& pool;
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler;

  asio::awaitable<void> accept_loop(std::function<void(const std::string&)> on_error) {
    for (;;) {
      asio::io_context& ctx = pool.next();
      auto [ec, socket] = co_await acceptor.async_accept(ctx, nothrow);
      if (ec) {
        // Out of descriptors or a transient error: keep serving.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
          asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(nothrow);
          continue;
        }
        if (on_error) on_error(ec.message());
        co_return;
      }
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ctx, serve_connection(std::move(socket), handler), asio::detached);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>, OsError> Server::listen(IoPool& pool, const tcp::endpoint& at,
                                                        Handler handler) {
  tcp::acceptor acceptor(pool.context(0));
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(OsError::from_errno(ec.value()));
  auto impl = std::make_unique<Impl>(Impl{pool, std::move(acceptor),
                                          std::make_shared<const Handler>(std::move(handler))});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

tcp::endpoint Server::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

void Server::start(std::function<void(const std::string&)> on_error) {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(std::move(on_error)),
                 asio::detached);
}

}  // namespace corvanth::http
