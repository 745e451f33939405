#include "server/lifecycle/service.hpp"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "server/edge/registry.hpp"
#include "server/edge/router.hpp"
#include "server/lifecycle/admin.hpp"
#include "server/lifecycle/notify.hpp"

namespace corvanth::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint to_endpoint(const SocketAddress& a) {
  return tcp::endpoint(asio::ip::make_address(a.host), a.port);
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

Result<ProxyService, routing::ProxyError> ProxyService::create(config::Config config) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return fail(routing::ProxyError::config(
        config::ConfigError::invalid_bind(config.server.bind)));
  }
  http::ClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(config.server.upstream_timeout_secs, 1'000'000'000) * 1000);
  settings.max_body = config.server.max_upstream_body_bytes;
  auto client = http::Client::create(settings);
  if (!client) return fail(routing::ProxyError::config(config::ConfigError::validation(client.error())));
  ProxyService s;
  s.addr_ = to_endpoint(*addr);
  auto state = std::make_shared<AppState>();
  state->observer = std::make_shared<Observer>(
      std::vector<std::string>(dialect_labels().begin(), dialect_labels().end()), Observer::configured_models(config));
  state->config = std::move(config);
  state->client = std::move(*client);
  state->pools = UpstreamPools::create(state->config);
  // A reservation in Redis holds for the request's time limit at most.
  state->shared = SharedLimiter::create(
      state->config.state,
      std::chrono::milliseconds(std::min<std::uint64_t>(state->config.server.upstream_timeout_secs, 86'400) * 1000 + 5000));
  state->status->loaded_unix_ms.store(unix_ms_now());
  s.live_ = std::make_shared<LiveState>(std::move(state));
  return s;
}

ProxyService::~ProxyService() {
  if (reloader_) reloader_->stop();
  if (live_) {
    if (const auto& shared = live_->get()->shared) shared->close();
  }
}

void ProxyService::enable_reload(ReloadSettings settings) {
  reloader_ = std::make_shared<Reloader>(live_, std::move(settings));
}

Result<std::unique_ptr<http::Server>, routing::ProxyError> ProxyService::start(http::IoPool& pool) const {
  log::info(log::kServer, "Starting CORVANTH proxy server on {}", endpoint_text(addr_));
  if (const auto& shared = live_->get()->shared) shared->start(pool);
  auto server = http::Server::listen(pool, addr_, make_router(live_, admin_endpoint(reloader_)));
  if (!server) {
    return fail(routing::ProxyError::io(server.error()).during(
        fmt::format("while binding {} (server.bind)", endpoint_text(addr_))));
  }
  for (const std::string& w : start_notes_) log::warn(log::kMain, "{}", w);
  for (const std::string& w : live_->get()->config.notes.lines) log::warn(log::kConfig, "{}", w);
  // Where a browser on this machine finds the dashboard: the bound port,
  // and loopback for an address that means every interface.
  tcp::endpoint browse = (*server)->local_endpoint();
  if (browse.address().is_unspecified()) {
    browse.address(browse.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                             : asio::ip::address(asio::ip::address_v4::loopback()));
  }
  log::info(log::kMain, "Dashboard: http://{}/", endpoint_text(browse));
  notify_ready(fmt::format("Serving on {}", endpoint_text((*server)->local_endpoint())));
  if (reloader_) reloader_->watch(pool.context(0));
  return std::move(*server);
}

namespace {

// What the serving thread waits for: the accept loop's failure, or the
// shutdown signals (counted) taken by a thread of their own.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> error;
  int signals = 0;
};

// Takes SIGINT and SIGTERM (blocked in every thread, see main) one at a
// time for as long as the process lives; SIGHUP reloads the configuration.
void take_signals(std::shared_ptr<Events> events, std::shared_ptr<Reloader> reloader) {
  std::thread([events, reloader] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      if (sig == SIGHUP) {
        if (reloader) {
          notify_reloading();
          const bool loaded = reloader->reload("SIGHUP").loaded;
          notify_ready(loaded ? "Serving; configuration reloaded" : "Serving; the reload failed, the running configuration stays");
        } else {
          log::warn(log::kServer, "SIGHUP: no configuration file to reload");
        }
        continue;
      }
      std::lock_guard lock(events->mu);
      ++events->signals;
      events->cv.notify_all();
    }
  }).detach();
}

}  // namespace

Result<void, routing::ProxyError> ProxyService::run(http::IoPool& pool) const {
  auto server = start(pool);
  if (!server) return fail(std::move(server).error());
  auto events = std::make_shared<Events>();
  (*server)->start([events](const std::string& e) {
    std::lock_guard lock(events->mu);
    events->error = e;
    events->cv.notify_all();
  });
  take_signals(events, reloader_);
  std::unique_lock lock(events->mu);
  events->cv.wait(lock, [&] { return events->error || events->signals > 0; });
  if (events->error) {
    return fail(routing::ProxyError::io(OsError::custom("Other", "Server error: " + *events->error)));
  }
  // Drain: no new connections; open requests and streams may finish within
  // the grace period. A second signal ends at once.
  const std::shared_ptr<const AppState> state = live_->get();
  const auto grace = std::chrono::seconds(std::min<std::uint64_t>(state->config.server.shutdown_grace_secs, 86'400));
  notify_stopping();
  (*server)->stop_accepting();
  state->observer->close_feeds();
  log::info(log::kServer, "Shutdown requested: no new connections; {} open requests may finish within {}s",
            (*server)->open_exchanges(), grace.count());
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Live feeds are not waited for (a reader that reads nothing would hold
  // the drain): each ends at its next look, within a second, or with the
  // process.
  const auto feeds_deadline = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                                      std::chrono::seconds(1), grace);
  const auto busy = [&] {
    const auto now = std::chrono::steady_clock::now();
    return ((*server)->open_exchanges() > 0 && now < deadline) ||
           (state->observer->open_feeds() > 0 && now < feeds_deadline);
  };
  while (events->signals < 2 && busy()) events->cv.wait_for(lock, std::chrono::milliseconds(20));
  const std::size_t left = (*server)->open_exchanges();
  if (left == 0) {
    log::info(log::kServer, "Shutdown complete: every open request finished");
  } else if (events->signals >= 2) {
    log::info(log::kServer, "Shutdown: second signal, ending {} open requests at once", left);
  } else {
    log::info(log::kServer, "Shutdown: grace period over, ending {} open requests", left);
  }
  // The workers still run the accept loop's end and the remaining requests
  // against the listener; the process ends next, so it is left to it.
  (void)server->release();
  return {};
}

}  // namespace corvanth::server
