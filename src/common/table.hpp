// common/table.hpp: checks for the tables of rows indexed by an enum (one
// row per value, in the enum's order), made at compile time.
#pragma once
#include <array>
#include <cstddef>

namespace corvanth {

// Whether row i of `rows` is the row of the enum's value i, for every i.
template <class Row, std::size_t N, class Enum>
constexpr bool indexed_by(const std::array<Row, N>& rows, Enum Row::*key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].*key) != i) return false;
  }
  return true;
}

}  // namespace corvanth
