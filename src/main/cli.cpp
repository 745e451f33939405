/*
 * Turns the argument list into a Parsed value and leaves printing and exiting to the caller: help
 * and version text go to `out` with status 0, and a usage error goes to `err` with status 2.
 * parse() sets up a CLI11 app with its own help formatter, adjusts the raw arguments, and copies
 * the option values into the result only after parsing succeeded.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

namespace corvanth::cli {
namespace {

// Help in the common "Usage / Options" shape, value names in angle brackets.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    return "Usage: " + name + " [OPTIONS]\n";
  }
  std::string make_option_name(const CLI::Option* opt, bool) const override {
    std::string names = opt->get_name(false, true);
    // Turns "-c,--config" into "-c, --config". The search resumes two places on, past the comma
    // and blank just written, so the same comma is not found again.
    for (std::size_t i = names.find(','); i != std::string::npos; i = names.find(',', i + 2)) {
      names.replace(i, 1, ", ");
    }
    return names;
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    // A flag takes no value, so it shows no placeholder; an option of type CONFIG shows "
    // <CONFIG>".
    if (opt->get_type_name().empty() || opt->get_expected_max() == 0) return {};
    return " <" + opt->get_type_name() + ">";
  }
  std::string make_description(const CLI::App* app) const override {
    return app->get_description() + "\n\n";
  }
};

// "/usr/bin/tool" gives "tool"; a missing or empty first argument, or a path ending in a slash,
// falls back to kName.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return kName;
  std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? kName : name;
}

}  // namespace

Parsed parse(const std::vector<std::string>& argv) {
  Parsed result;
  const std::string name = program_name(argv);

  CLI::App app{kDescription, name};
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(32);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion, "Print version");

  // Starts from the default path, which stays in place when the option is not given.
  std::string config = result.args.config.string();
  std::string log_level;
  CLI::Option* config_option =
      app.add_option("-c,--config", config, "Configuration file path [default: corvanth.yaml]")->type_name("CONFIG");
  CLI::Option* level = app.add_option("-l,--log-level", log_level,
                                      "Log level (trace, debug, info, warn, error)")
                           ->type_name("LOG_LEVEL");

  // "--log-level=" gives an empty level expression, as `-l ""` does; CLI11
  // would take it for a missing value.
  static const std::string empty;
  static const std::string log_level_name = "--log-level";
  // Holds bare pointers into name, argv and the two static strings, so none of them may change
  // before parse() has run.
  std::vector<const char*> raw;
  raw.push_back(name.c_str());
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--log-level=") {
      raw.push_back(log_level_name.c_str());
      raw.push_back(empty.c_str());
      continue;
    }
    raw.push_back(argv[i].c_str());
  }

  try {
    // CLI11 reports help and version requests as exceptions too. Both types derive from
    // ParseError, so their handlers must come before the general one.
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    result.exit_status = 0;
    result.out = app.help();
    return result;
  } catch (const CLI::CallForVersion& e) {
    result.exit_status = 0;
    result.out = std::string(e.what()) + "\n";
    return result;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    // For leftover arguments the message names the first one; other errors keep CLI11's own text.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !app.remaining().empty()) {
      message = "unexpected argument '" + app.remaining().front() + "' found";
    }
    result.exit_status = 2;
    result.err = "error: " + message + "\n\nUsage: " + name +
                 " [OPTIONS]\n\nFor more information, try '--help'.\n";
    return result;
  }
  result.args.config = config;
  // Tells an explicit -c from the default, even when both name the same path.
  result.args.config_given = config_option->count() > 0;
  if (level->count() > 0) result.args.log_level = log_level;
  return result;
}

}  // namespace corvanth::cli
