// server/lifecycle/service.hpp: the service built from the configuration, and serving.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "common/socket_address.hpp"
#include "http/io_pool.hpp"
#include "http/server.hpp"
#include "routing/proxy_error.hpp"
#include "server/state/app_state.hpp"
#include "server/lifecycle/reload.hpp"

namespace corvanth::server {

// The endpoint of a parsed address.
boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);
// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e);

class ProxyService {
 public:
  // Parses server.bind and creates the shared state.
  static Result<ProxyService, routing::ProxyError> create(config::Config config);
  ProxyService(ProxyService&&) = default;
  ProxyService& operator=(ProxyService&&) = default;
  // Stops the reloads (see Reloader::stop): before the io pool ends.
  ~ProxyService();

  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }
  // The configuration's current generation.
  std::shared_ptr<const AppState> state() const { return live_->get(); }
  const std::shared_ptr<LiveState>& live() const { return live_; }

  // Reloads from `settings.file` on SIGHUP, on POST /admin/reload and, once
  // started, when the file changes. Before start().
  void enable_reload(ReloadSettings settings);
  const std::shared_ptr<Reloader>& reloader() const { return reloader_; }

  // Lines said once the server listens, after its start line (WARN: where
  // the configuration came from, what in it has no effect).
  void add_start_notes(std::vector<std::string> warnings) { start_notes_ = std::move(warnings); }

  // Logs the start line, listens and starts accepting, then the start notes,
  // the configuration's notes and the dashboard's address; returns the
  // running server (tests use its port) or the listen error.
  Result<std::unique_ptr<http::Server>, routing::ProxyError> start(http::IoPool& pool) const;
  // start(), then serves until the accept loop fails or a shutdown signal
  // has drained the requests; SIGHUP reloads.
  Result<void, routing::ProxyError> run(http::IoPool& pool) const;

 private:
  ProxyService() = default;
  std::shared_ptr<LiveState> live_;
  std::shared_ptr<Reloader> reloader_;
  boost::asio::ip::tcp::endpoint addr_;
  std::vector<std::string> start_notes_;
};

}  // namespace corvanth::server
