// common/text.hpp: the small text helpers every layer uses on ASCII
// protocol text (header names and values, content types, settings).
// Pure; thread-safe.
#pragma once
#include <cstdint>
#include <string_view>

namespace corvanth {

// Whether two texts of one size are equal but for the case of ASCII letters.
bool iequals_same_size(std::string_view a, std::string_view b);

// Equal but for the case of ASCII letters (header names, tokens). Most
// names compared differ in size: that costs no call.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals_same_size(a, b);
}

// The value of a hexadecimal digit; -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether every byte of `s` is an ASCII digit (true for an empty `s`).
constexpr bool all_decimal_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes `n` in decimal at `out` (room for 20 bytes) and returns the end.
// Eight digits at a time from a table of pairs: a few instructions a digit
// where std::to_chars spends a division on each pair.
char* write_decimal(char* out, std::uint64_t n);

// `s` without the spaces and tabs at either end; with `line`, also without
// the carriage returns among those at its end (a line cut at its '\n').
constexpr std::string_view trim_blanks(std::string_view s, bool line = false) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || (line && s.back() == '\r'))) s.remove_suffix(1);
  return s;
}

}  // namespace corvanth
