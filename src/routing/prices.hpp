// routing/prices.hpp: what a model's tokens cost, from the configuration's
// `prices`. Pure; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/token_usage.hpp"
#include "config/config.hpp"

namespace corvanth::routing {

// The price of `model`: the entry that names it, else the entry whose
// prefix ("gpt-4o*") is the longest that begins it; none when no entry
// matches.
const config::Price* price_for(const config::Config& config, std::string_view model);

// The cost in USD of `tokens` at `price`: cache reads and writes at their
// prices (the input price when the entry has none), the rest of the input
// at the input price, the output at the output price. A cache count that
// is unknown is priced as input.
double cost_usd(const config::Price& price, const api::TokenUsage& tokens);

// Who answered a request, and what it asked for.
struct Served {
  bool local = false;         // the local server answered
  std::string_view answered;  // the model the answering call was made for
  std::string_view asked;     // the model the client named
};

// What one answer cost, and what serving it locally saved.
struct Spend {
  // Priced by the model that answered: the local model's entry (0 without
  // one) or the remote model's. None: a remote model without a price, or an
  // answer that told no token counts.
  std::optional<double> cost_usd;
  // Counted in unpriced_requests: a remote model without a price.
  bool unpriced = false;
  // A local answer's tokens at the price of the model the client asked for
  // (0 when it asked for the local model, or that model has no price).
  double local_savings_usd = 0;
};
Spend spend(const config::Config& config, const Served& served, const api::TokenUsage& tokens);

}  // namespace corvanth::routing
