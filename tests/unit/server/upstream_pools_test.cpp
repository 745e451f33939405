// A pool's keys: the least busy ready key, ties in turn; a rest after a 429
// that a later, shorter one never cuts; a refused key out until a reload;
// an upstream failing in a row skipped for a growing time.
#include <gtest/gtest.h>

#include "server/state/upstream_pools.hpp"

namespace corvanth::server {
namespace {

using namespace std::chrono_literals;
using Clock = UpstreamPools::Clock;

// Builds one upstream, at index 0, which is why the tests pass 0 first. Key names count from one
// while indexes count from zero, so index 2 holds "key-3".
config::Config pooled(std::size_t keys) {
  config::Config c;
  config::UpstreamConfig u{"openai", "http://127.0.0.1:1/v1", std::nullopt, std::nullopt, {"m"}};
  for (std::size_t i = 0; i < keys; ++i) u.api_keys.push_back("key-" + std::to_string(i + 1));
  c.upstreams = {u};
  return c;
}

TEST(UpstreamPools, NoPoolNoFallbackNothingToTrack) {
  config::Config c;
  // The single key sits in the upstream's own key field and api_keys stays empty, so create
  // returns null and callers must check for it.
  c.upstreams = {{"openai", "http://127.0.0.1:1/v1", "k", std::nullopt, {"m"}}};
  EXPECT_EQ(UpstreamPools::create(c), nullptr);
}

TEST(UpstreamPools, TheLeastBusyReadyKeyTiesInTurn) {
  auto pools = UpstreamPools::create(pooled(3));
  ASSERT_TRUE(pools);
  const auto now = Clock::now();
  std::vector<std::size_t> picked;
  // Each pick also counts as a call in flight until release, so three picks without one spread
  // over all three keys.
  for (int i = 0; i < 3; ++i) picked.push_back(*pools->pick(0, {}, now).key);
  EXPECT_EQ(picked, (std::vector<std::size_t>{0, 1, 2}));
  pools->release(0, 1);
  EXPECT_EQ(pools->pick(0, {}, now).key, 1u) << "key 2 has the fewest in flight";
  // The pick above put key index 1 back in flight, so each key has one call to release before the
  // counts tie at zero.
  pools->release(0, 0);
  pools->release(0, 1);
  pools->release(0, 2);
  EXPECT_EQ(pools->pick(0, {}, now).key, 2u) << "a tie goes on in turn";
  // Pairs are upstream index, then key index. Index 2 is now the busiest, with one call in flight,
  // yet it is the only one left.
  const std::pair<std::size_t, std::size_t> tried[] = {{0, 0}, {0, 1}};
  EXPECT_EQ(pools->pick(0, tried, now).key, 2u) << "keys the request tried are passed over";
  EXPECT_EQ(*pools->secret(0, 2), "key-3");
}

TEST(UpstreamPools, ARestIsNeverShortenedAndARefusedKeyIsOut) {
  auto pools = UpstreamPools::create(pooled(2));
  const auto now = Clock::now();
  pools->outcome(0, 0, UpstreamPools::Outcome::RateLimited, now, now + 60s);
  pools->outcome(0, 0, UpstreamPools::Outcome::RateLimited, now, now + 5s);  // a later, shorter 429
  EXPECT_TRUE(pools->outcome(0, 1, UpstreamPools::Outcome::Revoked, now));
  EXPECT_FALSE(pools->outcome(0, 1, UpstreamPools::Outcome::Revoked, now)) << "taken out once";
  // Ten seconds in, the 5s rest would be over but the 60s one is not, so getting a key here would
  // mean the second 429 had cut the first.
  UpstreamPools::Pick p = pools->pick(0, {}, now + 10s);
  EXPECT_FALSE(p.key);
  ASSERT_TRUE(p.back_at);
  EXPECT_EQ(*p.back_at, now + 60s);
  EXPECT_EQ(pools->pick(0, {}, now + 60s).key, 0u) << "back when its rest ends";
  const auto report = pools->report(now + 10s, 1'000'000);
  ASSERT_EQ(report[0].keys.size(), 2u);
  EXPECT_EQ(report[0].keys[0].state, "cooling");
  // The report maps now + 10s to 1,000,000 ms; 50s of rest remain, giving 1,050,000.
  EXPECT_EQ(report[0].keys[0].until_unix_ms, 1'050'000);
  EXPECT_EQ(report[0].keys[1].state, "out");
  // Two 429s and two refusals: the repeated refusal counts too, though it returned false.
  EXPECT_EQ(report[0].failures, 4u);
}

TEST(UpstreamPools, FailingInARowIsSkippedForAGrowingTime) {
  config::Config c = pooled(1);
  c.upstreams[0].fallback = {"other"};
  auto pools = UpstreamPools::create(c);
  auto now = Clock::now();
  for (int i = 0; i < 2; ++i) pools->outcome(0, 0, UpstreamPools::Outcome::Failed, now);
  EXPECT_FALSE(pools->breaking(0, now));
  // The third failure in a row starts the break; two were not enough.
  pools->outcome(0, 0, UpstreamPools::Outcome::Failed, now);
  EXPECT_TRUE(pools->breaking(0, now));
  EXPECT_FALSE(pools->breaking(0, now + 1s)) << "the next call after the break tries it";
  now += 1s;
  // The end of a break does not clear the count, so this one failure is enough to start the next.
  pools->outcome(0, 0, UpstreamPools::Outcome::Failed, now);  // and it fails again: longer
  EXPECT_TRUE(pools->breaking(0, now + 1s));
  EXPECT_FALSE(pools->breaking(0, now + 2s));
  pools->outcome(0, 0, UpstreamPools::Outcome::Answered, now + 2s);
  pools->outcome(0, 0, UpstreamPools::Outcome::Failed, now + 2s);
  EXPECT_FALSE(pools->breaking(0, now + 2s)) << "an answer starts the count again";
  // One failure is already counted since the answer, so two more would reach three if 429s
  // counted.
  pools->outcome(0, 0, UpstreamPools::Outcome::RateLimited, now + 2s, now + 3s);
  pools->outcome(0, 0, UpstreamPools::Outcome::RateLimited, now + 2s, now + 3s);
  EXPECT_FALSE(pools->breaking(0, now + 2s)) << "a 429 is its key's, not the upstream's";
}

}  // namespace
}  // namespace corvanth::server
