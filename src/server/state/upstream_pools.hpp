// server/state/upstream_pools.hpp: the health of the upstreams that have a
// pool of keys or fallbacks: each key's calls in flight, its rest after a
// 429 (never shortened by a later one) or its removal after a 401 or 403,
// and each upstream's failures in a row (past kBreakAfter it is skipped for
// a short, growing time, then tried again by the next call). One lock, held
// for the instructions of one pick or one outcome. One generation of the
// configuration: a reload starts anew, which puts removed keys back.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace corvanth::server {

class UpstreamPools {
 public:
  using Clock = std::chrono::steady_clock;
  // Failures in a row after which an upstream is skipped, and how long at
  // first (doubled each time it fails again, up to kLongestBreak).
  static constexpr std::uint32_t kBreakAfter = 3;
  static constexpr std::chrono::seconds kFirstBreak{1};
  static constexpr std::chrono::seconds kLongestBreak{60};

  // None when no upstream has `api_keys` or `fallback`: nothing to track.
  static std::shared_ptr<UpstreamPools> create(const config::Config& config);

  // The index of an upstream that takes part, by name.
  std::optional<std::size_t> find(std::string_view upstream) const;
  const config::UpstreamConfig& upstream(std::size_t u) const { return entries_[u].config; }
  // Its keys: `api_keys`, else one (its `api_key`, or the client's own).
  std::size_t keys(std::size_t u) const { return entries_[u].keys.size(); }
  // Key `key`'s text (a secret: never logged); none: the client's own.
  const std::string* secret(std::size_t u, std::size_t key) const {
    const config::UpstreamConfig& c = entries_[u].config;
    if (!c.api_keys.empty()) return &c.api_keys[key];
    return c.api_key ? &*c.api_key : nullptr;
  }

  // A key for a call to upstream `u`: among those neither resting, removed
  // nor in `tried` (the upstreams and keys this request already called),
  // the one with the fewest calls in flight, ties in turn. It is then counted in flight
  // until release(). None ready: when the first resting one (not tried)
  // is back, if any is.
  struct Pick {
    std::optional<std::size_t> key;
    std::optional<Clock::time_point> back_at;
  };
  Pick pick(std::size_t u, std::span<const std::pair<std::size_t, std::size_t>> tried, Clock::time_point now);
  void release(std::size_t u, std::size_t key);

  // Whether `u` is skipped now: it failed kBreakAfter times in a row, and
  // its break has not run out.
  bool breaking(std::size_t u, Clock::time_point now) const;

  enum class Outcome {
    Answered,     // any answer but those below
    Failed,       // no answer (connect, time limit, connection lost) or a 5xx: the upstream's health
    RateLimited,  // 429: the key rests until `until`
    Revoked,      // 401 or 403: the key is out until the next reload
    Abandoned,    // the client left: says nothing of the upstream
  };
  // The call on `key` ended so. True when that took the key out.
  bool outcome(std::size_t u, std::size_t key, Outcome what, Clock::time_point now, Clock::time_point until = {});
  void retried(std::size_t u);

  // /stats and /metrics: each upstream's and key's state.
  struct KeyState {
    std::string state;  // "ready", "cooling" or "out"
    std::optional<std::int64_t> until_unix_ms;
    std::uint64_t calls = 0, failures = 0;
    std::uint32_t in_flight = 0;
  };
  struct UpstreamState {
    std::string name;
    std::string state;  // "ready" or "skipped"
    std::optional<std::int64_t> until_unix_ms;
    std::uint64_t calls = 0, failures = 0, retries = 0;
    std::vector<KeyState> keys;
  };
  std::vector<UpstreamState> report(Clock::time_point now, std::int64_t now_unix_ms) const;

 private:
  struct Key {
    std::uint32_t in_flight = 0;
    Clock::time_point cooling_until{};
    bool out = false;
    std::uint64_t calls = 0, failures = 0;
  };
  struct Entry {
    config::UpstreamConfig config;
    std::vector<Key> keys;
    std::size_t turn = 0;  // where the next tie is broken from
    std::uint32_t failures_in_row = 0;
    std::uint32_t breaks = 0;  // breaks in a row so far
    Clock::time_point break_until{};
    std::uint64_t calls = 0, failures = 0, retries = 0;
  };
  UpstreamPools() = default;

  std::vector<Entry> entries_;
  mutable std::mutex mu_;
};

// A call's place in flight on a pooled key, given back when it ends (for a
// stream, with the stream). Move-only. Its holder also holds the AppState
// that owns the pools (a request's Exchange, a stream's relay), so the
// pools outlive it. Small: it sits in every request's coroutine frames.
class PoolHold {
 public:
  PoolHold() = default;
  PoolHold(UpstreamPools* pools, std::size_t upstream, std::size_t key)
      : pools_(pools), upstream_(static_cast<std::uint32_t>(upstream)), key_(static_cast<std::uint32_t>(key)) {}
  PoolHold(PoolHold&& o) noexcept { *this = std::move(o); }
  PoolHold& operator=(PoolHold&& o) noexcept {
    if (this != &o) {
      end();
      pools_ = o.pools_;
      upstream_ = o.upstream_;
      key_ = o.key_;
      o.pools_ = nullptr;
    }
    return *this;
  }
  ~PoolHold() { end(); }
  void end() {
    if (pools_ != nullptr) pools_->release(upstream_, key_);
    pools_ = nullptr;
  }

 private:
  UpstreamPools* pools_ = nullptr;
  std::uint32_t upstream_ = 0;
  std::uint32_t key_ = 0;
};

}  // namespace corvanth::server
