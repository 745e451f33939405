/*
 * Tests whether a TCP connection to a host and port can be opened, and reports the result only as
 * a log line. start_probe launches a coroutine that races one connection attempt against a
 * five-second timer. The attempt parses the address, resolves the name and connects, handing back
 * an error text or nothing.
 */
#include "server/pipeline/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/url.hpp"

namespace corvanth::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of the awaited tuple instead of being thrown.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Ok, or the error text of the last attempt.
asio::awaitable<std::optional<std::string>> attempt(std::string address) {
  const auto executor = co_await asio::this_coro::executor;
  std::string host;
  std::string port;
  // A bracketed IPv6 host holds colons itself, so the port is sought after the bracket:
  // "[::1]:443" gives "::1" and "443".
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':') {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    }
  } else if (const std::size_t colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned long port_number = 0;
  // The order matters: the length and digit checks run first, so std::stoul cannot throw. "70000"
  // passes both and fails the range test.
  bool port_ok = !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos &&
                 (port_number = std::stoul(port)) <= 65535;
  if (host.empty() || !port_ok) co_return std::string("invalid socket address");
  tcp::resolver resolver(executor);
  // The resolver runs getaddrinfo on its own thread, not on a worker.
  auto [rec, results] = co_await resolver.async_resolve(host, port, nothrow);
  if (rec) co_return rec.message();
  if (results.empty()) co_return std::string("could not resolve to any address");
  tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, nothrow);
  if (cec) co_return cec.message();
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::nullopt;
}

asio::awaitable<void> probe(std::string address) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
  // The first side to finish cancels the other: index 0 is the attempt, index 1 the timer. The
  // attempt gets a copy of the address, which the log lines still need.
  auto outcome = co_await (attempt(address) || limit.async_wait(nothrow));
  if (outcome.index() == 1) {
    log::error(log::kServer, "TCP probe {} \xe2\x86\x92 timed out (5s)", address);
  } else if (const auto& error = std::get<0>(outcome)) {
    log::error(log::kServer, "TCP probe {} \xe2\x86\x92 unreachable: {}", address, *error);
  } else {
    log::info(log::kServer, "TCP probe {} \xe2\x86\x92 reachable", address);
  }
}

}  // namespace

std::string probe_address(std::string_view url) { return host_and_port(url); }

void start_probe(asio::any_io_executor executor, std::string address) {
  // The coroutine owns its address, so the caller's string may go away. An exception escaping the
  // probe is dropped here, unlogged.
  asio::co_spawn(executor, probe(std::move(address)), [](std::exception_ptr) {});
}

}  // namespace corvanth::server
