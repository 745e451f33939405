#include "main/startup.hpp"

namespace corvanth::startup {

Result<void, StartupError> run(const cli::Args& args) {
  auto config = config::Config::load(args.config);
  if (!config) return fail(StartupError::config(config.error()));
  return start(args, *config);
}

Result<void, StartupError> start(const cli::Args&, const config::Config&) {
  // The logger and the service plug in here; with neither yet, a loaded and
  // valid configuration ends start-up successfully.
  return {};
}

}  // namespace corvanth::startup
