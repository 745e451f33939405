// Any bytes as an upstream event stream, cut into chunks at the bytes' own
// choosing: the scanner holds at most one capped line and reads counts only
// from well-formed data lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/pipeline/stream_relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  corvanth::server::LineScanner scanner;
  for (std::size_t at = 0; at < text.size(); at += step) {
    scanner.feed(text.substr(at, step), [](std::string_view payload) {
      if (auto counts = corvanth::server::stream_usage(payload)) {
        if (counts->first == 0 && counts->second == 0) __builtin_trap();
      }
    });
  }
  return 0;
}
