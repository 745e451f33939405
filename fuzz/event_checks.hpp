// Helpers of the stream translators' fuzz targets: members read from an
// event's data (a missing or mistyped one is a fault, when it must be
// there), and a translation of bytes cut into three chunks at the places
// the first two bytes name, finished or broken off.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json/read.hpp"

namespace fuzzing {

inline const std::string* text(const corvanth::api::JsonValue& v, std::string_view key) {
  const corvanth::api::JsonValue* m = v.find(key);
  return m == nullptr ? nullptr : m->get_if<std::string>();
}

inline std::uint64_t number(const corvanth::api::JsonValue& v, std::string_view key) {
  const corvanth::api::JsonValue* m = v.find(key);
  const auto* n = m == nullptr ? nullptr : m->get_if<std::uint64_t>();
  if (n == nullptr) __builtin_trap();
  return *n;
}

// The events of `translator` (made anew by `make`) for data[2..], fed in
// three chunks, then finished (broken: failed), unless an error the stream
// told ended it.
template <class Make>
std::string translate_cut(const std::uint8_t* data, std::size_t size, bool broken, Make&& make) {
  const std::size_t a = data[0] % (size - 1), b = data[1] % (size - 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto t = make();
  std::string out;
  const std::size_t first = std::min(a, b), second = std::max(a, b);
  t.feed(stream.substr(0, first), out);
  t.feed(stream.substr(first, second - first), out);
  t.feed(stream.substr(second), out);
  // The upstream told an error (or overran a bound): the translator's error
  // event ended the stream, and the relay adds nothing after it.
  if (!t.failed().empty()) return out;
  if (broken) {
    t.fail("broke", out);
  } else {
    t.finish(out);
  }
  return out;
}

}  // namespace fuzzing
