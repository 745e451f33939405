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
  EXPECT_DOUBLE_EQ(cost_usd(claude, {.input = 1'000'000, .cache_read = 800'000, .cache_write = 100'000, .output = 10'000}), 0.3 + 0.24 + 0.375 + 0.15);
  // Unknown cache counts: all the input at the input price.
  EXPECT_DOUBLE_EQ(cost_usd(claude, {.input = 1'000'000, .output = 10'000}), 3.0 + 0.15);
  // No cache price: the input price.
  const config::Price plain{2, std::nullopt, std::nullopt, 8};
  EXPECT_DOUBLE_EQ(cost_usd(plain, {.input = 500'000, .cache_read = 400'000, .output = 0}), 1.0);
  // Cache counts over the input are not a negative price.
  EXPECT_DOUBLE_EQ(cost_usd(claude, {.input = 100, .cache_read = 200, .output = 0}), 200 * 0.3 / 1e6);
  EXPECT_DOUBLE_EQ(cost_usd(claude, {}), 0.0);
}

// Priced by the model that answered; savings at the price of the model
// asked for, only when the local server answered another's request.
TEST(Prices, WhatARequestCostAndWhatLocalServingSaved) {
  config::Config c = priced();
  c.llm.model = "local-m";
  const api::TokenUsage tokens{.input = 1'000'000, .cache_read = 500'000, .output = 100'000};
  const double at_gpt4o = 0.5 * 2.5 + 0.5 * 1.25 + 0.1 * 10;
  const struct {
    std::string_view name;
    Served served;
    api::TokenUsage tokens;
    std::optional<double> cost;
    bool unpriced;
    double savings;
  } cases[] = {
      {"remote, exact price", {false, "gpt-4o", "gpt-4o"}, tokens, at_gpt4o, false, 0},
      {"remote, by prefix", {false, "claude-opus-4", "claude-opus-4"}, tokens, 1.5 + 0.15 + 1.5, false, 0},
      {"remote, no price", {false, "mistral-large", "mistral-large"}, tokens, std::nullopt, true, 0},
      {"remote, no price, no counts", {false, "mistral-large", "mistral-large"}, {}, std::nullopt, true, 0},
      {"remote, no counts", {false, "gpt-4o", "gpt-4o"}, {}, std::nullopt, false, 0},
      {"local for gpt-4o", {true, "local-m", "gpt-4o"}, tokens, 0.0, false, at_gpt4o},
      {"local for itself", {true, "local-m", "local-m"}, tokens, 0.0, false, 0},
      {"local for an unpriced model", {true, "local-m", "mistral-large"}, tokens, 0.0, false, 0},
      {"local without a price of its own", {true, "other-local", "gpt-4o"}, tokens, 0.0, false, at_gpt4o},
      {"local, no counts", {true, "local-m", "gpt-4o"}, {}, std::nullopt, false, 0},
  };
  for (const auto& k : cases) {
    const Spend s = spend(c, k.served, k.tokens);
    ASSERT_EQ(s.cost_usd.has_value(), k.cost.has_value()) << k.name;
    if (k.cost) {
      EXPECT_DOUBLE_EQ(*s.cost_usd, *k.cost) << k.name;
    }
    EXPECT_EQ(s.unpriced, k.unpriced) << k.name;
    EXPECT_DOUBLE_EQ(s.local_savings_usd, k.savings) << k.name;
  }
}

}  // namespace
}  // namespace corvanth::routing
