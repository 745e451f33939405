// main/cli.hpp: the command line. Parsing is pure: it returns what to print
// and with which status to stop, or the parsed arguments to run with.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanth::cli {

inline constexpr const char* kName = "corvanth";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

struct Args {
  std::filesystem::path config = "corvanth.yaml";
  bool config_given = false;             // -c/--config was on the command line
  std::optional<std::string> log_level;  // given even when empty
};

struct Parsed {
  // Set when the program must stop now: 0 after --help/--version, 2 on a usage error.
  std::optional<int> exit_status;
  std::string out;  // for standard output
  std::string err;  // for standard error
  Args args;
};

// argv[0] is the program path; its file name appears in the usage line.
Parsed parse(const std::vector<std::string>& argv);

}  // namespace corvanth::cli
