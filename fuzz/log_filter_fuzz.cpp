// Any text as a level expression: parsing never fails (malformed means
// "info") and deciding is total.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/logger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = corvanth::logging::Filter::parse(text);
  for (auto level : {corvanth::log::Level::Error, corvanth::log::Level::Info, corvanth::log::Level::Trace}) {
    (void)filter.enabled(level, "corvanth::server");
    (void)filter.enabled(level, text.substr(0, size / 2));
  }
  (void)corvanth::logging::format_line({}, corvanth::log::Level::Info, 1, "t", text, true);
  return 0;
}
