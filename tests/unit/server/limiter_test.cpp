// The profiles' limits in one process: rolling rates, requests in flight,
// budgets per calendar period, all checked and reserved at once.
#include "server/state/limiter.hpp"

#include <gtest/gtest.h>

namespace corvanth::server {
namespace {

constexpr std::int64_t kT0 = 1797897600000;  // 2026-12-22T00:00:00Z, a Tuesday
constexpr std::int64_t kSecond = 1000;

config::ProfileLimits rpm(std::uint64_t n) {
  config::ProfileLimits l;
  l.rates.requests_per_minute = n;
  return l;
}

LimitAsk ask(std::uint64_t tokens = 10, std::string_view model = "m") { return {"p", model, tokens, 0}; }

// N at once, then one every 60/N s: at no moment more than N within a minute
// before it, and never a fixed window's double at its edge.
TEST(Limiter, RequestsPerMinuteAreARollingMeasure) {
  auto limiter = std::make_shared<Limiter>();
  const config::ProfileLimits l = rpm(3);
  std::vector<LimitLease> held;
  for (int i = 0; i < 3; ++i) {
    auto lease = limiter->acquire(l, ask(), kT0);
    ASSERT_TRUE(lease) << i;
    held.push_back(std::move(*lease));
  }
  auto refused = limiter->acquire(l, ask(), kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().limit, "requests_per_minute");
  EXPECT_EQ(refused.error().retry_after_secs, 20u);
  EXPECT_FALSE(limiter->acquire(l, ask(), kT0 + 19 * kSecond));
  EXPECT_TRUE(limiter->acquire(l, ask(), kT0 + 20 * kSecond));
  // Just past the minute of the burst: the one at 20 s is still within the
  // last minute, so two more, not a fresh three.
  EXPECT_TRUE(limiter->acquire(l, ask(), kT0 + 61 * kSecond));
  EXPECT_TRUE(limiter->acquire(l, ask(), kT0 + 61 * kSecond));
  EXPECT_FALSE(limiter->acquire(l, ask(), kT0 + 61 * kSecond));
}

// Tokens are reserved, then the answer's usage takes the reservation's place.
TEST(Limiter, TokensAreReservedThenReconciled) {
  auto limiter = std::make_shared<Limiter>();
  config::ProfileLimits l;
  l.rates.tokens_per_minute = 1000;
  auto first = limiter->acquire(l, ask(600), kT0);
  ASSERT_TRUE(first);
  auto second = limiter->acquire(l, ask(600), kT0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().limit, "tokens_per_minute");
  EXPECT_EQ(second.error().retry_after_secs, 12u);  // 200 tokens at 1000 a minute
  // Settled when the request ends: its usage then takes the reservation's place.
  first->reconcile(100, 0);
  first->end();
  EXPECT_TRUE(limiter->acquire(l, ask(600), kT0));
  // A reservation over the whole limit is held to it: it can pass, later.
  auto big = limiter->acquire(l, ask(5000), kT0 + 120 * kSecond);
  EXPECT_TRUE(big);
}

TEST(Limiter, InFlightEndsWithTheRequest) {
  auto limiter = std::make_shared<Limiter>();
  config::ProfileLimits l;
  l.rates.max_in_flight = 1;
  auto first = limiter->acquire(l, ask(), kT0);
  ASSERT_TRUE(first);
  auto second = limiter->acquire(l, ask(), kT0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().limit, "max_in_flight");
  first->reconcile(10, 0);  // settled, still in flight
  EXPECT_FALSE(limiter->acquire(l, ask(), kT0));
  first->end();
  EXPECT_TRUE(limiter->acquire(l, ask(), kT0));
  EXPECT_EQ(limiter->use("p").in_flight, 0u);
}

// A model's own limits within the profile; a refusal by one limit takes
// nothing from the others.
TEST(Limiter, AModelsLimitsAndAllOrNothing) {
  auto limiter = std::make_shared<Limiter>();
  config::ProfileLimits l = rpm(10);
  l.models = {{"big", config::RateLimits{1, std::nullopt, std::nullopt}}};
  ASSERT_TRUE(limiter->acquire(l, ask(10, "big"), kT0));
  auto refused = limiter->acquire(l, ask(10, "big"), kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().limit, "models.big.requests_per_minute");
  // Nine more of the profile's ten: the refused one took none.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(limiter->acquire(l, ask(10, "small"), kT0)) << i;
  EXPECT_FALSE(limiter->acquire(l, ask(10, "small"), kT0));
}

// A budget: reserved while requests run, spent as the answers say (or as
// reserved when they say nothing), refused once spent until the period ends.
TEST(Limiter, BudgetsPerCalendarPeriod) {
  auto limiter = std::make_shared<Limiter>();
  config::ProfileLimits l;
  l.budget_tokens = 1000;
  auto a = limiter->acquire(l, ask(600), kT0);
  ASSERT_TRUE(a);
  auto b = limiter->acquire(l, ask(600), kT0);  // 600 reserved < 1000: it may start
  ASSERT_TRUE(b);
  auto c = limiter->acquire(l, ask(10), kT0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().limit, "budget_tokens");
  EXPECT_NE(c.error().message.find("2027-01-01T00:00:00.000Z"), std::string::npos) << c.error().message;
  EXPECT_EQ(c.error().retry_after_secs, 10u * 86400);
  a->reconcile(50, 0);
  a->end();
  b->end();  // without usage: its reservation counts
  EXPECT_EQ(limiter->use("p").spent_tokens, 650u);
  EXPECT_TRUE(limiter->acquire(l, ask(10), kT0));
  // A new month starts from nothing.
  const std::int64_t january = kT0 + 10 * 86400 * kSecond;
  auto next = limiter->acquire(l, ask(10), january);
  ASSERT_TRUE(next);
  EXPECT_EQ(limiter->use("p").period, "2027-01");

  config::ProfileLimits dollars;
  dollars.budget_usd = 1.0;
  dollars.budget_period = "day";
  auto first = limiter->acquire(dollars, {"q", "m", 10, 0.75}, kT0);
  ASSERT_TRUE(first);
  first->reconcile(10, 1.25);
  first->end();
  auto over = limiter->acquire(dollars, {"q", "m", 10, 0.1}, kT0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().limit, "budget_usd");
  EXPECT_DOUBLE_EQ(limiter->use("q").spent_usd, 1.25);
  EXPECT_TRUE(limiter->acquire(dollars, {"q", "m", 10, 0.1}, kT0 + 86400 * kSecond));
}

TEST(Limiter, PeriodsAreCalendarOnesInUtc) {
  const struct {
    std::string_view kind;
    std::int64_t at;
    std::string_view name;
    std::int64_t end;
  } cases[] = {
      {"day", kT0 + 5 * kSecond, "2026-12-22", kT0 + 86400 * kSecond},
      {"week", kT0, "2026-W52", kT0 + 6 * 86400 * kSecond},  // Monday 2026-12-28
      {"week", kT0 + 10 * 86400 * kSecond, "2026-W53", kT0 + 13 * 86400 * kSecond},  // Friday 2027-01-01: 2026's week
      {"month", kT0, "2026-12", kT0 + 10 * 86400 * kSecond},
  };
  for (const auto& c : cases) {
    const BudgetPeriod p = budget_period(c.kind, c.at);
    EXPECT_EQ(p.name, c.name) << c.kind;
    EXPECT_EQ(p.end_ms, c.end) << c.name;
  }
}

TEST(Limiter, HeadersAsOpenAIClientsReadThem) {
  auto limiter = std::make_shared<Limiter>();
  config::ProfileLimits l = rpm(60);
  l.rates.tokens_per_minute = 6000;
  auto lease = limiter->acquire(l, ask(100), kT0);
  ASSERT_TRUE(lease);
  std::vector<http::Header> out;
  lease->headers().add_to(out);
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_EQ(out.size(), 1u);  // one group of lines
  http::for_each_field_line(out[0].value, [&](std::string_view n, std::string_view v) { got.emplace_back(n, v); });
  const std::vector<std::pair<std::string, std::string>> want{
      {"x-ratelimit-limit-requests", "60"},  {"x-ratelimit-remaining-requests", "59"},
      {"x-ratelimit-reset-requests", "1s"},  {"x-ratelimit-limit-tokens", "6000"},
      {"x-ratelimit-remaining-tokens", "5900"}, {"x-ratelimit-reset-tokens", "1s"},
  };
  EXPECT_EQ(got, want);
  // Beside an upstream's own: under the gateway's name.
  std::vector<http::Header> relayed{{"x-ratelimit-limit-requests", "500"}};
  lease->headers().add_to(relayed);
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_TRUE(relayed[1].value.starts_with("x-corvanth-ratelimit-limit-requests: 60\r\n"));
  EXPECT_EQ(http::find_header(relayed, "x-corvanth-ratelimit-reset-tokens"), "1s");
  // Durations: minutes and seconds, or milliseconds under a second.
  config::ProfileLimits slow = rpm(1);
  auto one = limiter->acquire(slow, {"s", "m", 1, 0}, kT0);
  std::vector<http::Header> reset;
  one->headers().add_to(reset);
  EXPECT_EQ(http::find_header(reset, "x-ratelimit-reset-requests"), "1m0s");
  // Counts of every length, each digit where it belongs; the same rates
  // again (the lines said last), then others.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{10}, std::uint64_t{99'999'999},
                                std::uint64_t{100'000'000}, std::uint64_t{1'000'000'007}, std::uint64_t{12'345'678'901'234'567},
                                std::uint64_t{18'446'744'073'709'551'615u}}) {
    for (int again = 0; again < 2; ++again) {
      LimitHeaders h;
      h.requests = RateState{n, n, 0};
      std::vector<http::Header> lines;
      h.add_to(lines);
      EXPECT_EQ(http::find_header(lines, "x-ratelimit-limit-requests"), std::to_string(n));
      EXPECT_EQ(http::find_header(lines, "x-ratelimit-limit-tokens"), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace corvanth::server
