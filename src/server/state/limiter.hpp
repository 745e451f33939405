// server/state/limiter.hpp: the profiles' limits in this process: rolling
// rates (GCRA: the whole per-minute limit at once, then one every 60/N s),
// requests in flight, and budgets per calendar period (UTC). A request
// checks and reserves every limit at once, or none; its lease holds what it
// reserved until the answer's usage replaces it, and ends with the request.
// One lock, held for the instructions of one check or one reconciliation,
// never across a wait. Bounded: a profile's entries, and one per model its
// limits name.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/config.hpp"
#include "http/message.hpp"
#include "server/observe/usage.hpp"

namespace corvanth::server {

// What one request asks of its profile's limits.
struct LimitAsk {
  std::string_view profile;
  std::string_view model;
  std::uint64_t tokens = 0;  // reserved: the input estimate and max_tokens, at most max_reserved_tokens
  double usd = 0;            // those tokens at the model's price (budget_usd)
};

// The rates a limited key is told of (x-ratelimit-*): the limit, what is
// left after this request, and the milliseconds until all of it is back.
struct RateState {
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::uint64_t reset_ms = 0;
};
struct LimitHeaders {
  std::optional<RateState> requests;
  std::optional<RateState> tokens;
  // The x-ratelimit-* headers of these rates; under x-corvanth-ratelimit-*
  // when `answer` already carries an upstream's. Durations as OpenAI writes
  // them ("1s", "6m0s", "120ms").
  void add_to(std::vector<http::Header>& answer) const;
};

// A refusal: the limit's key, what the caller is told, when the request
// would pass (whole seconds, at least 1), and the rates as they stand.
struct LimitRefusal {
  std::string limit;
  std::string message;
  std::uint64_t retry_after_secs = 1;
  LimitHeaders headers;
};

class Limiter;

// A hold kept elsewhere than in this process (a shared store): told what the
// answer used, and when the request ends.
class RemoteHold {
 public:
  virtual ~RemoteHold() = default;
  // `reconciled`: the answer's usage (`tokens`, `usd`) replaces the
  // reservation; else the reservation counts as used. `release`: the
  // request ends. Called once with `release`; at most once before it.
  virtual void settle(bool reconciled, std::uint64_t tokens, double usd, bool release) = 0;
};

// A rolling rate's state: its theoretical arrival times (ms), the token
// limit it was last reserved under (to give back in the same units), and
// the requests in flight.
struct LimiterRate {
  double requests_tat = 0;
  double tokens_tat = 0;
  std::uint64_t tokens_limit = 0;
  std::uint64_t in_flight = 0;
};
// A budget's state: its period (an ordinal of the period's kind, and its
// name), what was spent in it, and what running requests reserved.
struct LimiterBudget {
  std::int64_t period_id = -1;
  std::string period;
  // The same period holds from `period_from_ms` (when it was last named)
  // until `period_until_ms` (its end), for periods of `period_kind`.
  std::string period_kind;
  std::int64_t period_from_ms = 0;
  std::int64_t period_until_ms = 0;
  double spent_usd = 0;
  std::uint64_t spent_tokens = 0;
  double reserved_usd = 0;
  std::uint64_t reserved_tokens = 0;
};

// A request's hold on its profile's limits. Move-only; ending it (or its
// destruction) lets go of its place in flight and, unless the answer's
// usage replaced them, keeps its reserved tokens and dollars as used.
class LimitLease {
 public:
  LimitLease() = default;
  LimitLease(LimitLease&& o) noexcept { *this = std::move(o); }
  LimitLease& operator=(LimitLease&& o) noexcept;
  LimitLease(const LimitLease&) = delete;
  LimitLease& operator=(const LimitLease&) = delete;
  ~LimitLease() { end(); }

  // What the answer used (all input and output tokens; its cost), in place
  // of the reservation. Once.
  void reconcile(std::uint64_t tokens, double usd);
  void end();
  const LimitHeaders& headers() const { return headers_; }

 private:
  friend class Limiter;
  friend class SharedLimiter;
  std::shared_ptr<Limiter> limiter_;
  std::unique_ptr<RemoteHold> remote_;  // held in a shared store instead
  // Its entries in the limiter (which never removes one): the profile's
  // rates, the model's when the limits name it, the budget when there is one.
  LimiterRate* own_ = nullptr;
  LimiterRate* model_ = nullptr;
  LimiterBudget* budget_ = nullptr;
  std::uint64_t tokens_ = 0;
  double usd_ = 0;
  bool reconciled_ = false;
  // The answer's usage, applied when the lease ends.
  std::uint64_t used_tokens_ = 0;
  double used_usd_ = 0;
  LimitHeaders headers_;
};

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  // Checks `ask` against `limits` at `now_ms` (Unix time, ms) and reserves
  // it whole, or refuses it naming the first limit it does not fit.
  Result<LimitLease, LimitRefusal> acquire(const config::ProfileLimits& limits, const LimitAsk& ask,
                                           std::int64_t now_ms);

  // A profile's use of `limits` at `now_ms`, for /stats.
  LimitsReport report(std::string_view profile, const config::ProfileLimits& limits, std::int64_t now_ms) const;

  // A profile's use against its limits.
  struct Use {
    std::uint64_t in_flight = 0;
    double spent_usd = 0;
    std::uint64_t spent_tokens = 0;
    std::string period;  // the budget's current period ("2026-12", "2026-12-18", "2026-W51"); empty: none yet
  };
  Use use(std::string_view profile) const;

  // A rate's state as report() reads it.
  struct RateUse {
    double requests_tat = 0;
    double tokens_tat = 0;
    std::uint64_t in_flight = 0;
    const std::vector<std::pair<std::string, std::pair<config::RateLimits, RateUse>>>* models = nullptr;
  };

 private:
  friend class LimitLease;
  using Rate = LimiterRate;
  using Budget = LimiterBudget;
  void release(const LimitLease& lease, bool reconciled, std::uint64_t tokens, double usd);

  // Keys (profile, model); a profile's own rates have an empty model. Found
  // by views of both: a lookup builds no string.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Rate, KeyLess> rates_;
  std::map<std::string, Budget, std::less<>> budgets_;
  // The last request's entries (under mu_).
  struct Last {
    const config::ProfileLimits* limits = nullptr;  // of the running configuration or an earlier one
    std::string profile;
    std::string model;
    Rate* own = nullptr;
    Rate* model_rate = nullptr;
    Budget* budget = nullptr;
  };
  Last last_;
};

// The decisions both the memory and the shared store's limiter take, from
// the state each reads.
//
// The rates a client is told of: the profile's own, else the model's; a
// scope's theoretical arrival times (ms) as they stand after the request.
struct RateScope {
  const config::RateLimits* limits = nullptr;
  double requests_tat = 0;
  double tokens_tat = 0;
};
LimitHeaders rate_headers(std::span<const RateScope> scopes, double now_ms);
// A refusal by `limit` ("max_in_flight", "requests_per_minute",
// "tokens_per_minute", "budget_usd", "budget_tokens") of the profile's own
// limits or, with `model`, of its limits for that model. `in_flight`: the
// requests running (max_in_flight); `renews_at_ms`: the budget's period end.
LimitRefusal refusal(std::string_view limit, std::string_view profile, std::string_view model,
                     const config::ProfileLimits& limits, std::uint64_t in_flight, std::uint64_t retry_after_secs,
                     std::int64_t renews_at_ms, LimitHeaders headers);
// Whole seconds until `ms` from now, at least 1.
std::uint64_t seconds_until(double ms);

// A profile's use as /stats shows it, from the state either store holds.
struct BudgetUse {
  bool current = false;  // spent in the period now running
  double spent_usd = 0;
  std::uint64_t spent_tokens = 0;
  double reserved_usd = 0;
  std::uint64_t reserved_tokens = 0;
};
LimitsReport limits_report(const config::ProfileLimits& limits, const Limiter::RateUse& own,
                           const BudgetUse& budget, std::int64_t now_ms);

// The period `now_ms` falls in, and when it ends (ms): "2026-12-18",
// "2026-W51" (ISO weeks, from Monday) or "2026-12".
struct BudgetPeriod {
  std::string name;
  std::int64_t end_ms = 0;
};
BudgetPeriod budget_period(std::string_view kind, std::int64_t now_ms);
// The period's ordinal among those of its kind: equal for two times in one
// period. Cheaper than its name.
std::int64_t budget_period_id(std::string_view kind, std::int64_t now_ms);

}  // namespace corvanth::server
