// server/state/shared_limiter.hpp: the profiles' limits held in Redis, so
// that every replica counts against the same rates, requests in flight and
// budgets. One script run per check (all of a request's limits checked and
// reserved at once, or none, on the server's clock) and one to settle; a
// reservation carries a lease (the request's time limit), so a replica that
// dies holds nothing for longer. One connection per worker, on its own
// io_context. When Redis cannot be reached the caller decides (count in
// this process, or refuse); this says so once a minute and keeps the count.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/log_throttle.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "server/state/limiter.hpp"

namespace corvanth::http {
class IoPool;
}

namespace corvanth::server {

class RedisConnection;

// Whether Redis can be reached, and how many requests met it away: for
// /metrics, /stats and the dashboard. Any thread.
struct SharedStateStatus {
  std::atomic<std::size_t> connections{0};  // one per worker
  std::atomic<std::size_t> up{0};           // those Redis answers on
  bool reachable() const {
    return up.load(std::memory_order_relaxed) == connections.load(std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> unavailable_requests{0};
};

class SharedLimiter : public std::enable_shared_from_this<SharedLimiter> {
 public:
  // `lease`: how long a reservation holds at most (the request's time
  // limit). None when the configuration names no Redis.
  static std::shared_ptr<SharedLimiter> create(const config::StateConfig& state, std::chrono::milliseconds lease);
  ~SharedLimiter();

  // One connection on each worker of `pool`.
  void start(http::IoPool& pool);
  // Each connection closed on its own thread; waits for them (briefly).
  void close();

  // Checks and reserves `ask` against `limits`, on the calling worker's
  // connection. Nothing when Redis could not be asked or did not answer.
  boost::asio::awaitable<std::optional<Result<LimitLease, LimitRefusal>>> acquire(const config::ProfileLimits& limits,
                                                                                  const LimitAsk& ask);
  // A profile's use of its limits as Redis holds it, for /stats; nothing
  // when Redis could not be asked.
  boost::asio::awaitable<std::optional<LimitsReport>> report(std::string_view profile,
                                                             const config::ProfileLimits& limits);

  // Whether a request that cannot reach Redis is refused (503), rather than
  // counted in this process.
  bool closed_when_unavailable() const { return closed_; }
  // Counts a request that met Redis away, and says so (a WARN line at most
  // once a minute).
  void note_unavailable(std::string_view why);
  const SharedStateStatus& status() const { return *status_; }

  struct Connection;
  class Hold;

 private:
  SharedLimiter() = default;
  std::string next_id();

  config::StateConfig config_;
  std::chrono::milliseconds lease_{0};
  bool closed_ = false;
  std::shared_ptr<SharedStateStatus> status_ = std::make_shared<SharedStateStatus>();
  std::vector<std::shared_ptr<Connection>> connections_;  // set by start(), then only read
  std::atomic<bool> closed_all_{false};
  std::string id_prefix_;
  // One WARN line a minute while Redis is away.
  std::unique_ptr<LogThrottle> unavailable_lines_ = std::make_unique<LogThrottle>(std::chrono::minutes(1));
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace corvanth::server
