// When a pooled call is tried again and how long a key rests: each form of
// an answer's Retry-After and reset headers, and the backoff's bounds for
// any draw of the random source.
#include <gtest/gtest.h>

#include "routing/retry.hpp"

namespace corvanth::routing {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 1994-11-06T08:49:37Z, the date of RFC 9110's example.
const system_clock::time_point kNow = system_clock::from_time_t(784111777);

TEST(Retry, RetryAfterInSecondsOrAsADate) {
  struct Case {
    std::string_view text;
    std::optional<Millis> want;
  };
  for (const Case& c : {Case{"30", Millis(30'000)}, Case{" 0 ", Millis(0)}, Case{"99999999999999999999", Millis(86'400'000)},
                        Case{"Sun, 06 Nov 1994 08:50:07 GMT", Millis(30'000)},
                        Case{"Sun, 06 Nov 1994 08:00:00 GMT", Millis(0)},  // already past
                        Case{"-5", std::nullopt}, Case{"1.5", std::nullopt}, Case{"soon", std::nullopt},
                        Case{"", std::nullopt}, Case{"Sun, 06 Nov 1994 08:50:07", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_retry_after(c.text, kNow), c.want);
  }
}

TEST(Retry, DurationsAsOpenAIWritesThem) {
  struct Case {
    std::string_view text;
    std::optional<Millis> want;
  };
  for (const Case& c : {Case{"1s", Millis(1000)}, Case{"6m0s", Millis(360'000)}, Case{"120ms", Millis(120)},
                        Case{"1h2m3.5s", Millis(3'723'500)}, Case{"0.5s", Millis(500)}, Case{"2m", Millis(120'000)},
                        Case{"", std::nullopt}, Case{"5", std::nullopt}, Case{"1x", std::nullopt}, Case{"s", std::nullopt},
                        Case{".s", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.want);
  }
}

TEST(Retry, ARestIsRetryAfterElseTheLongerResetElseTheDefault) {
  EXPECT_EQ(cooldown_of({"7", "6m0s", "1s"}, kNow, 30s), Millis(7000));
  EXPECT_EQ(cooldown_of({"later", "6m0s", "1s"}, kNow, 30s), Millis(360'000)) << "an unreadable Retry-After is passed over";
  EXPECT_EQ(cooldown_of({std::nullopt, "1s", "20s"}, kNow, 30s), Millis(20'000));
  EXPECT_EQ(cooldown_of({std::nullopt, "soon", std::nullopt}, kNow, 30s), Millis(30'000));
  EXPECT_EQ(cooldown_of({}, kNow, 30s), Millis(30'000));
}

TEST(Retry, OnlyStatusesAnotherKeyMayNotAnswerAreRetried) {
  for (int s : {429, 500, 502, 503, 504, 529}) EXPECT_TRUE(retryable_status(s)) << s;
  for (int s : {200, 400, 401, 403, 404, 408, 413, 501, 505}) EXPECT_FALSE(retryable_status(s)) << s;
}

// Full jitter: any draw in [0, 1) waits within [0, the step's ceiling); the
// ceiling doubles from 100 ms and stops at 2 s.
TEST(Retry, BackoffIsFullJitterUnderADoublingCeiling) {
  const std::int64_t ceilings[] = {100, 200, 400, 800, 1600, 2000, 2000};
  for (std::size_t retry = 1; retry <= std::size(ceilings); ++retry) {
    SCOPED_TRACE(retry);
    const std::int64_t ceiling = ceilings[retry - 1];
    EXPECT_EQ(backoff(retry, 0.0).count(), 0);
    EXPECT_EQ(backoff(retry, 0.5).count(), ceiling / 2);
    EXPECT_LT(backoff(retry, 0.999999).count(), ceiling);
    EXPECT_GE(backoff(retry, 0.999999).count(), ceiling - 1);
  }
}

}  // namespace
}  // namespace corvanth::routing
