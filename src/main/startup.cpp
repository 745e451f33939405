#include "main/startup.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/quoted.hpp"
#include "main/logger.hpp"
#include "server/lifecycle/service.hpp"

namespace corvanth::startup {

Result<void, StartupError> run(const cli::Args& args, http::IoPool& pool) {
  const std::optional<std::filesystem::path> file = config::Config::source(args.config);
  auto config = config::Config::load(args.config);
  if (!config) return fail(StartupError::config(config.error()));
  return start(args, std::move(*config), pool, file);
}

Result<void, StartupError> start(const cli::Args& args, config::Config config, http::IoPool& pool,
                                 const std::optional<std::filesystem::path>& file) {
  // The option wins over the file, even when it is empty.
  const std::string level = args.log_level ? *args.log_level : config.logging.level;
  if (auto logging = logging::init_logging(level, config.logging.file); !logging) {
    return fail(StartupError::io(OsError::custom("Other", logging.error())));
  }
  log::info(log::kMain, "Starting CORVANTH v0.1.0");
  log::info(log::kMain, "Configuration loaded from: {}", quoted_form(args.config.string()));

  auto service = server::ProxyService::create(std::move(config));
  if (!service) return fail(StartupError::with_debug(service.error().debug()));
  // The file asked for was not there: say which one was read instead.
  if (args.config_given && file && *file != args.config) {
    service->add_start_notes({fmt::format("Configuration file {} not found; loaded {} instead",
                                          quoted_form(args.config.string()), quoted_form(file->string()))});
  }
  if (file) {
    server::ReloadSettings reload{*file, {}};
    // A level given on the command line stays; else the file's is followed.
    if (!args.log_level) reload.set_log_level = [](std::string_view expression) { logging::set_level(expression); };
    service->enable_reload(std::move(reload));
  }
  auto served = service->run(pool);
  if (!served) return fail(StartupError::with_debug(served.error().debug()));
  return {};
}

}  // namespace corvanth::startup
