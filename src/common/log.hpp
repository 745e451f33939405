// common/log.hpp: the process-wide logging facade. Modules write events with a
// level, a target and a message; main installs the real logger (filter and
// sinks) once at start-up. Until then every event is discarded. A disabled
// event costs one atomic load and one filter check: nothing is formatted.
// Thread-safe: the installed logger is immutable and never removed.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvanth::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kMain = "corvanth";
inline constexpr std::string_view kServer = "corvanth::server";
inline constexpr std::string_view kConfig = "corvanth::config";

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // Called only for enabled events; must not throw.
  virtual void write(Level level, std::string_view target, std::string_view message) noexcept = 0;
};

// Installs `logger` for the rest of the process (it must outlive every event).
// Passing nullptr discards events again (tests only).
void install(Logger* logger) noexcept;
Logger* installed() noexcept;

inline bool enabled(Level level, std::string_view target) noexcept {
  Logger* l = installed();
  return l != nullptr && l->enabled(level, target);
}

void write_formatted(Level level, std::string_view target, fmt::string_view format,
                     fmt::format_args args) noexcept;
// A message formatted by the caller (for instance with a compiled format on
// a hot path); the same line as any other.
void write_message(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) noexcept {
  if (!enabled(level, target)) return;
  write_formatted(level, target, format, fmt::make_format_args(args...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  event(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  event(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  event(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  event(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace corvanth::log
