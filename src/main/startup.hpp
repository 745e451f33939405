// main/startup.hpp: the process from parsed arguments to serving, and the
// one error value that ends it ("Error: " + debug form, exit status 1).
#pragma once
#include <string>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "http/io_pool.hpp"
#include "main/cli.hpp"

namespace corvanth::startup {

// Any failure of start-up or serving, in its debug form.
class StartupError {
 public:
  static StartupError config(const config::ConfigError& e) { return StartupError(e.debug()); }
  static StartupError io(const OsError& e) { return StartupError("Io(" + e.debug() + ")"); }
  static StartupError with_debug(std::string debug) { return StartupError(std::move(debug)); }
  const std::string& debug() const { return debug_; }

 private:
  explicit StartupError(std::string d) : debug_(std::move(d)) {}
  std::string debug_;
};

// Loads the configuration and starts the logger and the service. The main
// task: it runs on the main thread while the pool's workers serve, and
// returns only when serving ends or start-up fails.
Result<void, StartupError> run(const cli::Args& args, http::IoPool& pool);

// Continues once the configuration is loaded: logger, service, serving.
// The configuration is reloaded from `file` (the one it came from) when it
// changes, on SIGHUP and on POST /admin/reload.
Result<void, StartupError> start(const cli::Args& args, config::Config config, http::IoPool& pool,
                                 const std::optional<std::filesystem::path>& file = std::nullopt);

}  // namespace corvanth::startup
