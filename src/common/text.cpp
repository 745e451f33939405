#include "common/text.hpp"

#include <array>

namespace corvanth {
namespace {

// Every byte with ASCII letters folded to lower case.
constexpr std::array<unsigned char, 256> kFolded = [] {
  std::array<unsigned char, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i | 0x20 : i);
  }
  return t;
}();

}  // namespace

bool iequals_same_size(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (kFolded[static_cast<unsigned char>(a[i])] != kFolded[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

}  // namespace corvanth
