/*
 * Finds the price entry for a model name and turns token counts into dollars. spend joins the two:
 * it prices the tokens for the model that answered and, for a local answer to a request that named
 * another model, prices the same tokens again at that model's rate to get the saving. Price
 * pointers lead into the configuration, which must outlive them.
 */
#include "routing/prices.hpp"

namespace corvanth::routing {

const config::Price* price_for(const config::Config& config, std::string_view model) {
  const config::Price* best = nullptr;
  std::size_t best_length = 0;
  for (const config::PriceEntry& e : config.prices) {
    const std::string_view key = e.model;
    if (key == model) return &e.price;
    if (key.empty() || key.back() != '*') continue;
    const std::string_view prefix = key.substr(0, key.size() - 1);
    // The null check lets a bare "*" match, since its prefix length 0 is not above the initial 0.
    // Between equal prefixes the earlier entry stays.
    if (model.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
      best = &e.price;
      best_length = prefix.size();
    }
  }
  return best;
}

double cost_usd(const config::Price& price, const api::TokenUsage& tokens) {
  const std::uint64_t read = tokens.cache_read.value_or(0);
  const std::uint64_t written = tokens.cache_write.value_or(0);
  // Cache counts over the input (an upstream's own inconsistency) price the
  // input no lower than its cached part.
  const std::uint64_t cached = read + written;
  const std::uint64_t input = tokens.input.value_or(0);
  // With input 1000, read 600 and written 100, 300 tokens are plain. With input 500 the unsigned
  // subtraction would wrap, hence the 0.
  const std::uint64_t plain = input > cached ? input - cached : 0;
  const double dollars = static_cast<double>(plain) * price.input +
                         static_cast<double>(read) * price.cache_read.value_or(price.input) +
                         static_cast<double>(written) * price.cache_write.value_or(price.input) +
                         static_cast<double>(tokens.output.value_or(0)) * price.output;
  return dollars / 1e6;
}

Spend spend(const config::Config& config, const Served& served, const api::TokenUsage& tokens) {
  Spend s;
  const config::Price* price = price_for(config, served.answered);
  // Tested before the token counts, so a remote model without a price is flagged even when the
  // answer reported none.
  if (price == nullptr && !served.local) {
    s.unpriced = true;
    return s;
  }
  if (!tokens.reported()) return s;
  s.cost_usd = price == nullptr ? 0.0 : cost_usd(*price, tokens);
  if (served.local && served.asked != served.answered) {
    if (const config::Price* asked = price_for(config, served.asked)) s.local_savings_usd = cost_usd(*asked, tokens);
  }
  return s;
}

}  // namespace corvanth::routing
