// server/state/app_state.hpp: what every request handler shares. An AppState is
// one generation of the configuration; a reload publishes a new one, and a
// request keeps the generation it started with to its end. The counters, the
// request log and the metrics outlive every generation: each new one takes
// them over.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "http/client/client.hpp"
#include "server/observe/observe.hpp"
#include "server/observe/usage.hpp"
#include "server/state/limiter.hpp"
#include "server/state/shared_limiter.hpp"
#include "server/state/upstream_pools.hpp"

namespace corvanth::server {

// The configuration's generation (1 at start-up), when it was last loaded,
// and how many reloads failed.
struct ConfigStatus {
  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::int64_t> loaded_unix_ms{0};
  std::atomic<std::uint64_t> reload_failures{0};

  LoadStatus snapshot() const {
    return {generation.load(std::memory_order_relaxed), loaded_unix_ms.load(std::memory_order_relaxed),
            reload_failures.load(std::memory_order_relaxed)};
  }
};

struct AppState;
// The configuration's status and, with Redis, whether it answers.
LoadStatus load_status(const AppState& state);

struct AppState {
  config::Config config;
  std::shared_ptr<http::Client> client;  // shared by local and remote calls
  // Kept across generations; each internally locked.
  std::shared_ptr<RequestCounter> requests_processed = std::make_shared<RequestCounter>();
  std::shared_ptr<UsageStats> usage = std::make_shared<UsageStats>();
  // The profiles' limits: rates, requests in flight, budgets.
  std::shared_ptr<Limiter> limiter = std::make_shared<Limiter>();
  // The same limits held in Redis for every replica (state.backend: redis);
  // none in memory. Made at start-up, kept across reloads.
  std::shared_ptr<SharedLimiter> shared;
  // The upstreams with a pool of keys or fallbacks: their keys' rests and
  // their health. One per generation; none without such upstreams.
  std::shared_ptr<UpstreamPools> pools;
  // The request log and the metrics; sharded per worker thread.
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
  std::shared_ptr<ConfigStatus> status = std::make_shared<ConfigStatus>();
};

inline LoadStatus load_status(const AppState& state) {
  LoadStatus s = state.status->snapshot();
  if (state.shared) {
    s.shared = true;
    s.shared_reachable = state.shared->status().reachable();
    s.shared_unavailable = state.shared->status().unavailable_requests.load(std::memory_order_relaxed);
  }
  return s;
}

// The current generation. Reading it is one atomic load.
class LiveState {
 public:
  explicit LiveState(std::shared_ptr<const AppState> state) : current_(std::move(state)) {}
  std::shared_ptr<const AppState> get() const { return current_.load(std::memory_order_acquire); }
  void set(std::shared_ptr<const AppState> state) { current_.store(std::move(state), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const AppState>> current_;
};

}  // namespace corvanth::server
