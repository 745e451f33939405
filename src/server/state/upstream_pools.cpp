/*
 * Picks a key for each upstream call and keeps the health figures that steer later picks. The
 * entries are built once and their number never changes afterwards; the counters and times inside
 * them change only under one mutex. A call runs through pick(), which counts it in flight, then
 * outcome(), which updates the key and its upstream, and release(), which gives the place back.
 * pick() doesn't look at the upstream's break, so a caller that wants to honour it asks breaking()
 * as well.
 */
#include "server/state/upstream_pools.hpp"

#include <algorithm>

namespace corvanth::server {

std::shared_ptr<UpstreamPools> UpstreamPools::create(const config::Config& config) {
  const bool any = std::any_of(config.upstreams.begin(), config.upstreams.end(), [](const config::UpstreamConfig& u) {
    return !u.api_keys.empty() || !u.fallback.empty();
  });
  if (!any) return nullptr;
  std::shared_ptr<UpstreamPools> p(new UpstreamPools());
  // Upstreams with a pool or fallbacks, and those named as a fallback;
  // any other is called as before.
  const auto named = [&](const std::string& name) {
    // An upstream that is only the target of a fallback needs an entry too, or find() would not
    // give the caller an index for it.
    return std::any_of(config.upstreams.begin(), config.upstreams.end(), [&](const config::UpstreamConfig& u) {
      return std::find(u.fallback.begin(), u.fallback.end(), name) != u.fallback.end();
    });
  };
  for (const config::UpstreamConfig& u : config.upstreams) {
    if (u.api_keys.empty() && u.fallback.empty() && !named(u.name)) continue;
    Entry e;
    e.config = u;
    // Without `api_keys` there is still one slot, so pick() has a key to hand out and calls are
    // counted.
    e.keys.resize(std::max<std::size_t>(1, u.api_keys.size()));
    p->entries_.push_back(std::move(e));
  }
  return p;
}

// Takes no lock: the entries and their names are fixed once create() returns.
std::optional<std::size_t> UpstreamPools::find(std::string_view upstream) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].config.name == upstream) return i;
  }
  return std::nullopt;
}

UpstreamPools::Pick UpstreamPools::pick(std::size_t u, std::span<const std::pair<std::size_t, std::size_t>> tried,
                                        Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[u];
  Pick out;
  std::optional<std::size_t> best;
  const std::size_t n = e.keys.size();
  for (std::size_t step = 0; step < n; ++step) {
    // Starts at `turn` and wraps: with 3 keys and `turn` 1 the order is 1, 2, 0. The strict
    // comparison below keeps the first of equals, so ties rotate.
    const std::size_t k = (e.turn + step) % n;
    const Key& key = e.keys[k];
    if (key.out || std::find(tried.begin(), tried.end(), std::pair{u, k}) != tried.end()) continue;
    if (key.cooling_until > now) {
      if (!out.back_at || key.cooling_until < *out.back_at) out.back_at = key.cooling_until;
      continue;
    }
    if (!best || key.in_flight < e.keys[*best].in_flight) best = k;
  }
  if (best) {
    e.turn = (*best + 1) % n;
    ++e.keys[*best].in_flight;
    ++e.keys[*best].calls;
    ++e.calls;
    out.key = best;
    // A resting key may have set this on the way; it is reported only when no key was found.
    out.back_at.reset();
  }
  return out;
}

void UpstreamPools::release(std::size_t u, std::size_t key) {
  std::lock_guard lock(mu_);
  Key& k = entries_[u].keys[key];
  // The count is unsigned, so a decrement at zero would wrap and make the key look the busiest.
  if (k.in_flight > 0) --k.in_flight;
}

bool UpstreamPools::breaking(std::size_t u, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const Entry& e = entries_[u];
  return e.failures_in_row >= kBreakAfter && e.break_until > now;
}

bool UpstreamPools::outcome(std::size_t u, std::size_t key, Outcome what, Clock::time_point now, Clock::time_point until) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[u];
  Key& k = e.keys[key];
  switch (what) {
    case Outcome::Answered:
      e.failures_in_row = 0;
      e.breaks = 0;
      break;
    case Outcome::Failed:
      ++k.failures;
      ++e.failures;
      // A call after the break that fails again breaks it longer.
      if (++e.failures_in_row >= kBreakAfter) {
        // The third failure in a row gives 1 s, the next ones 2, 4, 8, 16 and 32, then 64 cut to
        // 60. Capping the shift at 6 keeps it in range however long `breaks` grows.
        const auto length = std::min<std::chrono::seconds>(kFirstBreak * (1u << std::min<std::uint32_t>(e.breaks, 6)),
                                                           kLongestBreak);
        ++e.breaks;
        e.break_until = now + length;
      }
      break;
    case Outcome::RateLimited:
      ++k.failures;
      ++e.failures;
      // A later 429 can only lengthen a rest.
      k.cooling_until = std::max(k.cooling_until, until);
      break;
    case Outcome::Revoked: {
      ++k.failures;
      ++e.failures;
      const bool was_out = k.out;
      k.out = true;
      // True only for the first call that takes the key out; others already in flight on it get
      // false.
      return !was_out;
    }
    case Outcome::Abandoned: break;
  }
  return false;
}

void UpstreamPools::retried(std::size_t u) {
  std::lock_guard lock(mu_);
  ++entries_[u].retries;
}

std::vector<UpstreamPools::UpstreamState> UpstreamPools::report(Clock::time_point now, std::int64_t now_unix_ms) const {
  // Steady-clock times have no calendar date, so the distance from `now` is added to the wall
  // time: 1500 ms ahead of 10000 gives 11500.
  const auto unix_of = [&](Clock::time_point t) {
    return now_unix_ms + std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
  };
  std::lock_guard lock(mu_);
  std::vector<UpstreamState> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    UpstreamState s;
    s.name = e.config.name;
    // The test of breaking() is repeated here because calling it would lock the non-recursive
    // `mu_` twice.
    const bool skipped = e.failures_in_row >= kBreakAfter && e.break_until > now;
    s.state = skipped ? "skipped" : "ready";
    if (skipped) s.until_unix_ms = unix_of(e.break_until);
    s.calls = e.calls;
    s.failures = e.failures;
    s.retries = e.retries;
    for (const Key& k : e.keys) {
      KeyState ks;
      if (k.out) {
        ks.state = "out";
      } else if (k.cooling_until > now) {
        ks.state = "cooling";
        ks.until_unix_ms = unix_of(k.cooling_until);
      } else {
        ks.state = "ready";
      }
      ks.calls = k.calls;
      ks.failures = k.failures;
      ks.in_flight = k.in_flight;
      s.keys.push_back(std::move(ks));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvanth::server
