/*
 * Turns an upstream's refusal headers into the time a key rests, and a retry's number into a
 * randomly shortened wait. cooldown_of ties the two parsers together: Retry-After decides if it
 * can be read, the reset durations come next, and the caller's default is last. Both parsers stop
 * at one day, and unreadable text yields none, so the next source is asked.
 */
#include "routing/retry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/text.hpp"

namespace corvanth::routing {

bool retryable_status(int status) {
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529: return true;
    default: return false;
  }
}

// Sums number-and-unit pairs in whatever order they come: "1h2m3.5s" is 3'600'000 + 120'000 +
// 3'500 = 3'723'500 ms. A number without a unit refuses the whole text.
std::optional<Millis> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double total_ms = 0;
  while (!text.empty()) {
    // A number (digits, at most one point), then its unit.
    std::size_t n = 0;
    bool point = false;
    // A second point ends the number, so "1.2.3s" stops after "1.2" and fails at the unit.
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || (text[n] == '.' && !point))) {
      point = point || text[n] == '.';
      ++n;
    }
    if (n == 0 || text.substr(0, n) == ".") return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
    if (ec != std::errc() || end != text.data() + n) return std::nullopt;
    text.remove_prefix(n);
    double unit_ms = 0;
    // Must be tested before "m", or "120ms" would read as 120 minutes and then fail on the
    // leftover "s".
    if (text.starts_with("ms")) {
      unit_ms = 1;
      text.remove_prefix(2);
    } else if (text.starts_with("h")) {
      unit_ms = 3'600'000;
      text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      unit_ms = 60'000;
      text.remove_prefix(1);
    } else if (text.starts_with("s")) {
      unit_ms = 1000;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total_ms += value * unit_ms;
  }
  // A day at most: a longer rest is a mistake of the upstream's.
  return Millis(static_cast<std::int64_t>(std::ceil(std::min(total_ms, 86'400'000.0))));
}

std::optional<Millis> parse_retry_after(std::string_view text, std::chrono::system_clock::time_point now) {
  text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  if (all_decimal_digits(text)) {
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec != std::errc() || end != text.data() + text.size()) secs = 86'400;  // past any sane rest
    // Capped before the multiplication, which could otherwise overflow.
    return Millis(std::min<std::uint64_t>(secs, 86'400) * 1000);
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() > 64) return std::nullopt;
  // strptime needs a terminated string, which a view does not promise.
  const std::string date(text);
  std::tm tm{};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Reads the fields as UTC; mktime would apply the machine's time zone.
  const std::time_t at = ::timegm(&tm);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  if (wait <= std::chrono::system_clock::duration::zero()) return Millis(0);
  return std::min(std::chrono::ceil<Millis>(wait), Millis(86'400'000));
}

Millis cooldown_of(const CooldownHeaders& headers, std::chrono::system_clock::time_point now, Millis otherwise) {
  if (headers.retry_after) {
    // A readable "0" counts as an answer and gives no rest; only unreadable text falls through to
    // the resets.
    if (auto wait = parse_retry_after(*headers.retry_after, now)) return *wait;
  }
  std::optional<Millis> reset;
  for (const auto& value : {headers.reset_requests, headers.reset_tokens}) {
    if (!value) continue;
    if (auto d = parse_duration(*value)) reset = std::max(reset.value_or(Millis(0)), *d);
  }
  return reset.value_or(otherwise);
}

Millis backoff(std::size_t retry, double unit) {
  Millis ceiling = kFirstBackoff;
  // Doubling stops once the cap is reached, so a huge `retry` cannot overflow. For retry 3 the
  // ceiling is 400 ms, and a `unit` of 0.5 gives 200 ms.
  for (std::size_t i = 1; i < retry && ceiling < kMaxBackoff; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, kMaxBackoff);
  unit = std::clamp(unit, 0.0, 1.0);
  return Millis(static_cast<std::int64_t>(unit * static_cast<double>(ceiling.count())));
}

}  // namespace corvanth::routing
