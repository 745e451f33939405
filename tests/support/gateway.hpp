// tests/support/gateway.hpp: the real service in-process on a loopback port,
// and a capture of every log line it writes.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "server/service.hpp"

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

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Gateway {
 public:
  explicit Gateway(config::Config config);
  ~Gateway();
  const std::string& base() const { return base_; }
  server::AppState& state() { return *service_->state(); }

 private:
  std::unique_ptr<http::IoPool> pool_;
  std::unique_ptr<server::ProxyService> service_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

}  // namespace corvanth::testing
