// routing/retry.hpp: when a call to an upstream with a pool of keys or
// fallbacks is tried again, how long a key rests after a 429, and how long
// a try waits for the one before it. Pure: the clock and the random source
// are the caller's.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvanth::routing {

using Millis = std::chrono::milliseconds;

// Statuses after which another key or upstream may answer: 429, 500, 502,
// 503, 504 and 529 (an overloaded Anthropic).
bool retryable_status(int status);

// "1s", "6m0s", "120ms", "1h2m3.5s", "0.5s": a duration as OpenAI writes
// its x-ratelimit-reset-* headers; none for anything else.
std::optional<Millis> parse_duration(std::string_view text);

// A Retry-After value: whole seconds, or an HTTP date (IMF-fixdate) from
// `now`; a date already past is 0. None when it is neither.
std::optional<Millis> parse_retry_after(std::string_view text, std::chrono::system_clock::time_point now);

// How long a key that answered 429 rests: its Retry-After, else the longer
// of its x-ratelimit-reset-requests and -tokens, else `otherwise`.
struct CooldownHeaders {
  std::optional<std::string_view> retry_after;
  std::optional<std::string_view> reset_requests;
  std::optional<std::string_view> reset_tokens;
};
Millis cooldown_of(const CooldownHeaders& headers, std::chrono::system_clock::time_point now, Millis otherwise);

// The wait before the `retry`-th retry (1 for the first): full jitter,
// `unit` (in [0, 1), from the caller's random source) of
// min(kMaxBackoff, kFirstBackoff x 2^(retry - 1)).
inline constexpr Millis kFirstBackoff{100};
inline constexpr Millis kMaxBackoff{2000};
Millis backoff(std::size_t retry, double unit);

}  // namespace corvanth::routing
