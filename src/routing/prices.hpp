// routing/prices.hpp: what a model's tokens cost, from the configuration's
// `prices`. Pure; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.hpp"

namespace corvanth::routing {

// The price of `model`: the entry that names it, else the entry whose
// prefix ("gpt-4o*") is the longest that begins it; none when no entry
// matches.
const config::Price* price_for(const config::Config& config, std::string_view model);

// An answer's tokens: all its input (cache reads and writes included, as
// far as they are known) and its output.
struct TokenCounts {
  std::uint64_t input = 0;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
  std::uint64_t output = 0;
};

// The cost in USD of `tokens` at `price`: cache reads and writes at their
// prices (the input price when the entry has none), the rest of the input
// at the input price, the output at the output price. A cache count that
// is unknown is priced as input.
double cost_usd(const config::Price& price, const TokenCounts& tokens);

}  // namespace corvanth::routing
