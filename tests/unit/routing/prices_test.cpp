// Prices by model name or prefix, and what tokens cost at them.
#include "routing/prices.hpp"

#include <gtest/gtest.h>

namespace corvanth::routing {
namespace {

config::Config priced() {
  config::Config c;
  c.prices = {{"gpt-4o", {2.5, 1.25, std::nullopt, 10}},
              {"gpt-4*", {30, std::nullopt, std::nullopt, 60}},
              {"gpt-4o-mini*", {0.15, 0.075, std::nullopt, 0.6}},
              {"claude-*", {3, 0.3, 3.75, 15}},
              {"local-m", {0, std::nullopt, std::nullopt, 0}}};
  return c;
}

TEST(Prices, ANameThenTheLongestPrefix) {
  const config::Config c = priced();
  const struct {
    std::string_view model;
    const config::Price* want;
  } cases[] = {
      {"gpt-4o", &c.prices[0].price},                    // exact, before the prefix "gpt-4" that also matches
      {"gpt-4o-2024-08-06", &c.prices[1].price},         // "gpt-4*": the exact name does not begin others
      {"gpt-4o-mini-2024-07-18", &c.prices[2].price},    // the longest prefix wins, whatever the order
      {"gpt-4", &c.prices[1].price},                     // a prefix matches itself
      {"claude-sonnet-4-5", &c.prices[3].price},
      {"gpt-3.5-turbo", nullptr},
      {"GPT-4o", nullptr},                               // names are compared as written
      {"", nullptr},
  };
  for (const auto& k : cases) EXPECT_EQ(price_for(c, k.model), k.want) << k.model;
}

TEST(Prices, CacheCountsAtTheirPricesUnknownOnesAsInput) {
  const config::Price claude{3, 0.3, 3.75, 15};
  // 1M input of which 800k cache reads and 100k cache writes, 10k output.
  EXPECT_DOUBLE_EQ(cost_usd(claude, {1'000'000, 800'000, 100'000, 10'000}), 0.3 + 0.24 + 0.375 + 0.15);
  // Unknown cache counts: all the input at the input price.
  EXPECT_DOUBLE_EQ(cost_usd(claude, {1'000'000, std::nullopt, std::nullopt, 10'000}), 3.0 + 0.15);
  // No cache price: the input price.
  const config::Price plain{2, std::nullopt, std::nullopt, 8};
  EXPECT_DOUBLE_EQ(cost_usd(plain, {500'000, 400'000, std::nullopt, 0}), 1.0);
  // Cache counts over the input are not a negative price.
  EXPECT_DOUBLE_EQ(cost_usd(claude, {100, 200, std::nullopt, 0}), 200 * 0.3 / 1e6);
  EXPECT_DOUBLE_EQ(cost_usd(claude, {}), 0.0);
}

}  // namespace
}  // namespace corvanth::routing
