/*
 * Turns a configuration into a running proxy in three steps. create checks the bind address and
 * builds the outgoing HTTP client, start listens with the router as the handler, and run starts
 * the server and blocks until it reports its end. Failures come back as a ProxyError:
 * configuration errors from create, I/O errors from the other two. The state built by create is
 * shared by pointer with the handler.
 */
#include "server/service.hpp"

#include <charconv>
#include <future>

#include <fmt/format.h>

#include "common/log.hpp"
#include "server/router.hpp"

namespace corvanth::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // An IPv6 address without brackets ends up here too: `::1:80` is split at its last colon, and
    // `::1` is then refused as an IPv4 address.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  // At most five digits keep the value below 100000, so from_chars cannot overflow and its result
  // needs no check. Port 0 passes.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  if (v6) {
    // make_address_v6 would accept a zone, as in `fe80::1%eth0`, so it is refused beforehand.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, static_cast<unsigned short>(value));
  }
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, static_cast<unsigned short>(value));
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

Result<ProxyService, routing::ProxyError> ProxyService::create(config::Config config) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return fail(routing::ProxyError::config(
        config::ConfigError::validation("Invalid bind address: invalid socket address syntax")));
  }
  http::ClientSettings settings;
  // The cap comes before the multiplication: a huge number of seconds would otherwise wrap around
  // and could give a short timeout.
  settings.total_timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(config.server.upstream_timeout_secs, 1'000'000'000) * 1000);
  settings.max_body = config.server.max_upstream_body_bytes;
  auto client = http::Client::create(settings);
  if (!client) return fail(routing::ProxyError::config(config::ConfigError::validation(client.error())));
  ProxyService s;
  s.addr_ = *addr;
  s.state_ = std::make_shared<AppState>();
  // Moved only now, since the address, the timeout and the body limit are read from it above.
  s.state_->config = std::move(config);
  s.state_->client = std::move(*client);
  return s;
}

Result<std::unique_ptr<http::Server>, routing::ProxyError> ProxyService::start(http::IoPool& pool) const {
  log::info(log::kServer, "Starting CORVANTH proxy server on {}", endpoint_text(addr_));
  auto server = http::Server::listen(pool, addr_, make_router(state_));
  if (!server) return fail(routing::ProxyError::io(server.error()));
  return std::move(*server);
}

Result<void, routing::ProxyError> ProxyService::run(http::IoPool& pool) const {
  auto server = start(pool);
  if (!server) return fail(std::move(server).error());
  // The callback sets a promise in this stack frame and may fire only once, as a second set_value
  // would throw. The calling thread blocks in get() until then, so this method returns nothing but
  // errors.
  std::promise<std::string> ended;
  auto failure = ended.get_future();
  (*server)->start([&ended](const std::string& e) { ended.set_value(e); });
  const std::string error = failure.get();
  return fail(routing::ProxyError::io(OsError::custom("Other", "Server error: " + error)));
}

}  // namespace corvanth::server
