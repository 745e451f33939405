// main/logger.hpp: the process-wide logger behind common/log.hpp: a level
// filter, the console sink (standard output, written in batches by a
// background thread) and an optional daily log file written the same way.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/result.hpp"

namespace corvanth::logging {

using Clock = std::chrono::system_clock;

// A parsed level expression ("info", "corvanth=warn,info", "corvanth::server").
class Filter {
 public:
  // Malformed expressions become "info"; an empty one enables nothing.
  static Filter parse(std::string_view expression);
  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    log::Level level;
  };
  static std::optional<std::vector<Directive>> try_parse(std::string_view expression);
  std::vector<Directive> directives_;
};

// One log line: "2025-03-01T09:15:02.123456Z  INFO ThreadId(01) corvanth: message\n";
// no thread part when `thread_id` is absent (the file sink).
std::string format_line(Clock::time_point time, log::Level level,
                        std::optional<std::uint64_t> thread_id, std::string_view target,
                        std::string_view message, bool colour);
// The same line appended to `out`.
void append_line(std::string& out, Clock::time_point time, log::Level level,
                 std::optional<std::uint64_t> thread_id, std::string_view target,
                 std::string_view message, bool colour);

// The small per-thread number shown as ThreadId(NN).
std::uint64_t current_thread_number();

// "name.YYYY-MM-DD" (UTC) in the working directory, or as given when absolute.
std::string log_file_path(std::string_view name, Clock::time_point time);

// Colour is on unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

// Installs the logger for the rest of the process. Fails only when the log
// file or its folder cannot be created or its writer cannot start.
Result<void, std::string> init_logging(std::string_view expression,
                                       const std::optional<std::string>& log_file);

// Replaces the installed logger's level expression (a configuration reload).
void set_level(std::string_view expression);

// Writes out what the console and the log file still hold (before the
// process exits); lines logged afterwards are written directly.
void flush_logs();

// The file sink alone, for tests: lines go to the daily file of their own time.
class FileSink {
 public:
  static Result<std::unique_ptr<FileSink>, std::string> open(std::string name, std::size_t capacity);
  ~FileSink();
  // Never waits: a full queue drops the line.
  void push(Clock::time_point time, std::string line);
  // Writes what is queued and stops the writer (tests only).
  void drain_and_stop();
  std::uint64_t dropped() const;

 private:
  struct State;
  explicit FileSink(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace corvanth::logging
