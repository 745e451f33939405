/*
 * Holds the process's logger pointer in one atomic and passes messages to it; neither writer asks
 * enabled(), so callers must have done so.
 */
#include "common/log.hpp"

#include <atomic>

namespace corvanth::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
}

// The release store pairs with the acquire load in installed(), so a thread that sees the pointer
// also sees the logger fully built.
void install(Logger* logger) noexcept { g_logger.store(logger, std::memory_order_release); }

Logger* installed() noexcept { return g_logger.load(std::memory_order_acquire); }

void write_message(Level level, std::string_view target, std::string_view message) noexcept {
  if (Logger* l = installed()) l->write(level, target, message);
}

void write_formatted(Level level, std::string_view target, fmt::string_view format,
                     fmt::format_args args) noexcept {
  Logger* l = installed();
  if (l == nullptr) return;
  try {
    fmt::memory_buffer buf;
    fmt::vformat_to(std::back_inserter(buf), format, args);
    l->write(level, target, std::string_view(buf.data(), buf.size()));
  } catch (...) {
    // Out of memory while formatting: the event is lost, the caller goes on.
  }
}

}  // namespace corvanth::log
