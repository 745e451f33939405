// tests/support/gateway.hpp: the real service in-process on a loopback port,
// and a capture of every log line it writes.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "server/lifecycle/service.hpp"

namespace corvanth::testing {

// Installed as the process logger; keeps "LEVEL target: message" lines.
class LogCapture : public log::Logger {
 public:
  static LogCapture& install();
  bool enabled(log::Level level, std::string_view) const noexcept override {
    return level != log::Level::Off && level <= log::Level::Info;
  }
  void write(log::Level level, std::string_view target, std::string_view message) noexcept override;
  std::vector<std::string> take();  // the lines so far, clearing them
  // Waits until `done(lines so far)` holds (or 10 s pass: a failing test),
  // then takes the lines. Lines written after a response ends need this.
  std::vector<std::string> take_when(const std::function<bool(const std::vector<std::string>&)>& done);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// `lines` without the WARN lines of refused and failed requests (for tests
// about the other lines).
std::vector<std::string> without_refusals(std::vector<std::string> lines);

class Gateway {
 public:
  // With `reload`, the configuration is reloaded from its file as the
  // program does (the file's folder watched).
  // `workers`: the serving threads (each has its own upstream connections).
  explicit Gateway(config::Config config, std::optional<server::ReloadSettings> reload = std::nullopt,
                   std::size_t workers = 2);
  ~Gateway();
  const std::string& base() const { return base_; }
  int port() const { return port_; }
  // The configuration's current generation.
  const server::AppState& state() { return *service_->state(); }
  server::ProxyService& service() { return *service_; }
  // The threads that serve its connections.
  std::vector<std::thread::id> worker_threads();

 private:
  std::unique_ptr<http::IoPool> pool_;
  std::unique_ptr<server::ProxyService> service_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  int port_ = 0;
};

}  // namespace corvanth::testing
