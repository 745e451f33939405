/*
 * Runs the real service inside the test process and keeps its log lines for the tests to read. A
 * Gateway starts the thread pool, then the service, then the listening server, and throws if one
 * of them fails. Log lines can come from several threads, so one mutex guards them and each new
 * line wakes a waiting test.
 */
#include "support/gateway.hpp"

#include <cstdlib>
#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "support/process.hpp"

namespace corvanth::testing {

namespace {

// The tests' gateways never go through this machine's proxies: the
// variables are cleared before main, while the process has one thread.
const bool kProxiesCleared = [] {
  for (const char* name : kProxyVariables) ::unsetenv(name);
  return true;
}();

}  // namespace

LogCapture& LogCapture::install() {
  static LogCapture capture;
  log::install(&capture);
  return capture;
}

// The level's number indexes `names`, so the table must keep the enum's order, starting at Off.
void LogCapture::write(log::Level level, std::string_view target, std::string_view message) noexcept {
  static constexpr std::string_view names[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(names[static_cast<int>(level)]) + " " + std::string(target) + ": " +
                     std::string(message));
  }
  cv_.notify_all();
}

std::vector<std::string> without_refusals(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("WARN corvanth::server: Request refused (") || l.starts_with("WARN corvanth::server: Request failed (");
  });
  return lines;
}

// `done` runs with the mutex held, so it must not log: write() would wait for the same mutex.
std::vector<std::string> LogCapture::take_when(const std::function<bool(const std::vector<std::string>&)>& done) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done(lines_); });
  return std::exchange(lines_, {});
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

Gateway::Gateway(config::Config config, std::optional<server::ReloadSettings> reload, std::size_t workers) {
  // Port 0 has the system pick a free port, which is read back below once the server listens.
  if (!reload) config.server.bind = "127.0.0.1:0";
  auto pool = http::IoPool::start(workers);
  if (!pool) throw std::runtime_error("the gateway's threads did not start");
  pool_ = std::move(*pool);
  auto service = server::ProxyService::create(std::move(config));
  if (!service) throw std::runtime_error("the gateway did not start: " + service.error().debug());
  service_ = std::make_unique<server::ProxyService>(std::move(*service));
  if (reload) service_->enable_reload(std::move(*reload));
  auto server = service_->start(*pool_);
  if (!server) throw std::runtime_error("the gateway did not listen: " + server.error().debug());
  server_ = std::move(*server);
  server_->start();
  port_ = server_->local_endpoint().port();
  base_ = "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::thread::id> Gateway::worker_threads() {
  std::vector<std::thread::id> ids;
  for (std::size_t i = 0; i < pool_->size(); ++i) {
    std::promise<std::thread::id> id;
    // Capturing the promise by reference works because get() waits for the task; called from a
    // worker, this would wait for itself.
    boost::asio::post(pool_->context(i), [&] { id.set_value(std::this_thread::get_id()); });
    ids.push_back(id.get_future().get());
  }
  return ids;
}

// The threads are joined here, before the members they work on are destroyed.
Gateway::~Gateway() {
  pool_->stop();
  pool_->join();
}

}  // namespace corvanth::testing
