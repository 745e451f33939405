// common/log_throttle.hpp: at most one log line per key per interval, with
// the count of the lines held back in between. Bounded: past `max_keys`
// keys, the oldest half is forgotten. Any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvanth {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1), std::size_t max_keys = 512)
      : interval_(interval), max_keys_(max_keys) {}

  // Whether a line for `key` may be written at `now`: then the number of
  // lines held back for it since the last one; else none (it is counted).
  std::optional<std::uint64_t> admit(std::string_view key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(std::string(key));
    if (it != keys_.end()) {
      if (now - it->second.last < interval_) {
        ++it->second.held;
        return std::nullopt;
      }
      const std::uint64_t held = it->second.held;
      it->second = Entry{now, 0};
      return held;
    }
    if (keys_.size() >= max_keys_) forget_older_than(now);
    keys_.emplace(std::string(key), Entry{now, 0});
    return 0;
  }

 private:
  struct Entry {
    Clock::time_point last;
    std::uint64_t held = 0;
  };
  void forget_older_than(Clock::time_point now) {
    for (auto it = keys_.begin(); it != keys_.end();) {
      it = now - it->second.last >= interval_ ? keys_.erase(it) : std::next(it);
    }
    // All recent: a flood of distinct keys; start over rather than grow.
    if (keys_.size() >= max_keys_) keys_.clear();
  }

  const Clock::duration interval_;
  const std::size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
};

}  // namespace corvanth
