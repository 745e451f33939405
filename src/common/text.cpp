/*
 * Compares texts through a case-folding table, and writes integers in decimal as groups of eight
 * digits, where only the first group drops its leading zeros.
 */
#include "common/text.hpp"

#include <array>
#include <cstring>

namespace corvanth {
namespace {

// Every byte with ASCII letters folded to lower case.
constexpr std::array<unsigned char, 256> kFolded = [] {
  std::array<unsigned char, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); bytes past ASCII map to themselves, so
    // they must match exactly.
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i | 0x20 : i);
  }
  return t;
}();

// Each two digits of 00 to 99, in order.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
char* write_pairs8(char* out, std::uint32_t v) {  // exactly eight digits, v < 10^8
  // 1234567 splits into 123 and 4567, giving the pairs 01 23 45 67.
  const std::uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(out, kPairs + 2 * (hi / 100), 2);
  std::memcpy(out + 2, kPairs + 2 * (hi % 100), 2);
  std::memcpy(out + 4, kPairs + 2 * (lo / 100), 2);
  std::memcpy(out + 6, kPairs + 2 * (lo % 100), 2);
  return out + 8;
}
char* write_small(char* out, std::uint32_t v) {  // v < 10^8, no leading zeros
  char tmp[8];
  write_pairs8(tmp, v);
  // Stopping at 7 keeps the last digit, so 0 is written as "0".
  std::size_t skip = 0;
  while (skip < 7 && tmp[skip] == '0') ++skip;
  std::memcpy(out, tmp + skip, 8 - skip);
  return out + (8 - skip);
}

}  // namespace

char* write_decimal(char* out, std::uint64_t n) {
  if (n < 100'000'000) return write_small(out, static_cast<std::uint32_t>(n));
  const std::uint64_t high = n / 100'000'000;
  const auto low = static_cast<std::uint32_t>(n % 100'000'000);
  if (high < 100'000'000) {
    out = write_small(out, static_cast<std::uint32_t>(high));
  } else {
    // Reached from 10^16 up: 18446744073709551615 is written as 1844, 67440737 and 09551615.
    out = write_small(out, static_cast<std::uint32_t>(high / 100'000'000));
    out = write_pairs8(out, static_cast<std::uint32_t>(high % 100'000'000));
  }
  return write_pairs8(out, low);
}

// `b` must be at least as long as `a`, whose size alone bounds the loop; iequals checks this
// first.
bool iequals_same_size(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts keep bytes past 0x7F from becoming negative indexes where char is signed.
    if (kFolded[static_cast<unsigned char>(a[i])] != kFolded[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

}  // namespace corvanth
