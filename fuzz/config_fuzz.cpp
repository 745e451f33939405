// Any bytes as a configuration document: the loader must end in a value or a
// clean error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = corvanth::config::Config::from_text(text);
  if (r) {
    // An accepted document is valid by construction.
    if (!r->validate()) __builtin_trap();
  } else {
    (void)r.error().text();
    (void)r.error().debug();
  }
  return 0;
}
