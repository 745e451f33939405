/*
 * Decides whether a request fits its profile's rates, requests in flight and budget, and keeps the
 * state behind that decision. acquire() tests every limit under one mutex, takes them together and
 * hands back a LimitLease; reconcile() notes what the answer used, and end() has release() swap
 * the reservation for it. A lease points straight into the limiter's maps: entries are never
 * erased, map nodes do not move, and the lease's shared_ptr keeps the limiter alive. The free
 * functions work on state passed to them and take no lock, so report() can call them while it
 * holds the mutex.
 */
#include "server/state/limiter.hpp"

#include "api/json/writer.hpp"
#include "common/text.hpp"
#include "server/observe/observe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>

namespace corvanth::server {
namespace {

constexpr double kMinuteMs = 60000.0;

// GCRA over a minute: `cost` units of a `limit` per minute fit when they
// arrive no earlier than a minute before their theoretical arrival time.
struct Check {
  bool fits = true;
  double tat = 0;      // the new theoretical arrival time, when it fits
  double wait_ms = 0;  // until it would fit, when not
};
// With a limit of 60 each unit is worth 1000 ms. From idle, 60 requests at one instant push the
// arrival time to now + 60000 and still fit; the 61st would reach now + 61000 and has to wait 1000
// ms. The limit must be above 0, since the interval divides by it.
Check gcra(double tat, double now, std::uint64_t limit, std::uint64_t cost) {
  const double interval = kMinuteMs / static_cast<double>(limit);
  // An arrival time in the past counts as now, so idle time earns no more than one full minute's
  // allowance. Capping the cost at the limit lets an oversized request through once the rate is
  // idle; uncapped, it could never fit.
  const double next = std::max(tat, now) + static_cast<double>(std::min(cost, limit)) * interval;
  // A thousandth of a millisecond of slack against the sums' rounding.
  if (next - now <= kMinuteMs + 1e-3) return {true, next, 0};
  // Refused: the arrival time goes back unchanged, so a refused attempt uses up nothing.
  return {false, tat, next - kMinuteMs - now};
}

// floor and ceil of a number from 0, without a call into libm (every answer
// to a limited key takes four).
std::uint64_t floor_of(double x) { return static_cast<std::uint64_t>(x); }
// Truncates, then adds one if that dropped a fraction: 2.0 stays 2, 2.1 becomes 3.
std::uint64_t ceil_of(double x) {
  const auto t = static_cast<std::uint64_t>(x);
  return t + (static_cast<double>(t) < x ? 1 : 0);
}

// With a limit of 60 and an arrival time 1500 ms ahead, 58.5 units are left: told as 58 remaining,
// with a reset in 1500 ms. Remaining is rounded down and the reset up, so a client is not promised
// more than it has.
RateState state_after(double tat, double now, std::uint64_t limit) {
  const double interval = kMinuteMs / static_cast<double>(limit);
  const double used = std::max(0.0, tat - now);
  // A reconciled answer that used more than it reserved can put the arrival time over a minute
  // ahead; the inner max then gives 0 left instead of a negative number, which could not be cast
  // to unsigned.
  const double left = std::max(0.0, kMinuteMs - used) / interval;
  // The 1e-9 keeps a quotient that rounding left a hair below a whole number from losing a unit.
  return {limit, std::min(limit, floor_of(left + 1e-9)), ceil_of(used)};
}




}  // namespace

// Rounds up, so that a caller who waits this long does not come back early: 1001 ms gives 2, and 0
// ms gives 1.
std::uint64_t seconds_until(double ms) { return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(ms / 1000.0))); }

// The first scope that has a limit provides its header, so callers list the profile before the
// model. Requests and tokens are chosen separately: a profile limiting just requests and a model
// limiting just tokens yield one of each.
LimitHeaders rate_headers(std::span<const RateScope> scopes, double now) {
  LimitHeaders h;
  for (const RateScope& s : scopes) {
    if (!h.requests && s.limits->requests_per_minute) {
      h.requests = state_after(s.requests_tat, now, *s.limits->requests_per_minute);
    }
    if (!h.tokens && s.limits->tokens_per_minute) {
      h.tokens = state_after(s.tokens_tat, now, *s.limits->tokens_per_minute);
    }
  }
  return h;
}

LimitRefusal refusal(std::string_view limit, std::string_view profile, std::string_view model,
                     const config::ProfileLimits& limits, std::uint64_t in_flight, std::uint64_t retry_after_secs,
                     std::int64_t renews_at_ms, LimitHeaders headers) {
  // Leads the limit's name in both the message and the returned key: a model's request rate is
  // reported as "models.NAME.requests_per_minute", the profile's own without a prefix.
  const std::string prefix = model.empty() ? std::string() : fmt::format("models.{}.", model);
  // The profile's rates stand unless `model` names an entry, so the number in the message belongs
  // to the limit that refused.
  const config::RateLimits* rates = &limits.rates;
  for (const auto& [name, r] : limits.models) {
    if (!model.empty() && name == model) rates = &r;
  }
  std::string message;
  if (limit == "max_in_flight") {
    message = fmt::format("{} requests of profile '{}' are in flight, its limit {}max_in_flight", in_flight, profile, prefix);
  } else if (limit == "requests_per_minute") {
    message = fmt::format("profile '{}' is over its {}requests_per_minute of {}", profile, prefix,
                          rates->requests_per_minute.value_or(0));
  } else if (limit == "tokens_per_minute") {
    message = fmt::format("profile '{}' is over its {}tokens_per_minute of {}", profile, prefix,
                          rates->tokens_per_minute.value_or(0));
  } else {
    // The dollar budget goes first when both are set, the same choice as in acquire() and
    // limits_report().
    const std::string amount = limits.budget_usd ? fmt::format("{}", *limits.budget_usd)
                                                 : fmt::format("{}", limits.budget_tokens.value_or(0));
    // renews_at_ms is the first instant of the next period, so one millisecond is taken off to
    // name the period that was spent.
    message = fmt::format("profile '{}' has spent its {} of {} for {}; it renews at {}", profile, limit, amount,
                          budget_period(limits.budget_period, renews_at_ms - 1).name, utc_time(renews_at_ms));
  }
  return LimitRefusal{prefix + std::string(limit), std::move(message), retry_after_secs, std::move(headers)};
}

// Kinds other than "day" and "week" count as months. Day ordinals are days since 1970-01-01; month
// ordinals are year x 12 + month - 1, so December 2026 is 24323 and January 2027 is 24324.
std::int64_t budget_period_id(std::string_view kind, std::int64_t now_ms) {
  using namespace std::chrono;
  const sys_days today = floor<days>(sys_time<milliseconds>(milliseconds(now_ms)));
  const std::int64_t day = today.time_since_epoch().count();
  if (kind == "day") return day;
  // 1970-01-01 was a Thursday: weeks from Monday 1969-12-29.
  if (kind == "week") return day + 3 >= 0 ? (day + 3) / 7 : (day + 3 - 6) / 7;
  const year_month_day ymd(today);
  return static_cast<std::int64_t>(static_cast<int>(ymd.year())) * 12 + static_cast<unsigned>(ymd.month()) - 1;
}

// The end is exclusive: it is midnight UTC at the start of the next period. Must split time
// exactly as budget_period_id() does, because acquire() stores the ordinal of one beside the name
// and end of the other.
BudgetPeriod budget_period(std::string_view kind, std::int64_t now_ms) {
  using namespace std::chrono;
  const sys_days today = floor<days>(sys_time<milliseconds>(milliseconds(now_ms)));
  const year_month_day ymd(today);
  if (kind == "day") {
    return {fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day())),
            duration_cast<milliseconds>((today + days(1)).time_since_epoch()).count()};
  }
  if (kind == "week") {
    // ISO weeks: from Monday; a week belongs to the year of its Thursday.
    const sys_days monday = today - days(weekday(today).iso_encoding() - 1);
    // For Friday 2026-12-18 the Thursday is December 17, 350 days after January 1: 350 / 7 + 1 =
    // week 51. For 2027-01-01 it is 2026-12-31, so that day belongs to 2026-W53.
    const year_month_day thursday(monday + days(3));
    const sys_days first = sys_days(thursday.year() / January / 1);
    const auto week = (monday + days(3) - first).count() / 7 + 1;
    return {fmt::format("{:04}-W{:02}", static_cast<int>(thursday.year()), week),
            duration_cast<milliseconds>((monday + days(7)).time_since_epoch()).count()};
  }
  // Stepping a year_month carries December into January of the next year and has no day that could
  // be invalid, as January 31 plus a month would.
  const year_month next = year_month(ymd.year(), ymd.month()) + months(1);
  return {fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())),
          duration_cast<milliseconds>(sys_days(next / 1).time_since_epoch()).count()};
}

// Adds one header with an empty name whose value is several complete lines, each with its own
// CRLF. A profile without either rate adds nothing.
void LimitHeaders::add_to(std::vector<http::Header>& answer) const {
  if (!requests && !tokens) return;
  // An upstream's own x-ratelimit-* are relayed as they came: ours go beside
  // them under another name.
  const bool taken = std::any_of(answer.begin(), answer.end(),
                                 [](const http::Header& h) { return h.name.starts_with("x-ratelimit-"); });
  // The last group of lines on this thread and what it said: a key far from
  // its limits is told the same, answer after answer.
  struct Said {
    bool taken = false;
    bool has[2] = {false, false};
    RateState rates[2];
    std::string text;
    // Empty text means that this thread has written nothing yet. Absent rates match on absence
    // alone, since their stored numbers may be left from an earlier answer.
    bool same(bool t, const std::optional<RateState>& r, const std::optional<RateState>& k) const {
      const auto eq = [](bool h, const RateState& a, const std::optional<RateState>& b) {
        return h == b.has_value() && (!h || (a.limit == b->limit && a.remaining == b->remaining && a.reset_ms == b->reset_ms));
      };
      return !text.empty() && taken == t && eq(has[0], rates[0], r) && eq(has[1], rates[1], k);
    }
  };
  // One per thread, so it needs no lock.
  thread_local Said said;
  if (said.same(taken, requests, tokens)) {
    answer.push_back(http::Header{std::string(), said.text});
    return;
  }
  // Indexed by whether the upstream's names are taken, then requests or tokens, then limit,
  // remaining or reset.
  static constexpr std::string_view kNames[2][2][3] = {
      {{"x-ratelimit-limit-requests: ", "x-ratelimit-remaining-requests: ", "x-ratelimit-reset-requests: "},
       {"x-ratelimit-limit-tokens: ", "x-ratelimit-remaining-tokens: ", "x-ratelimit-reset-tokens: "}},
      {{"x-corvanth-ratelimit-limit-requests: ", "x-corvanth-ratelimit-remaining-requests: ",
        "x-corvanth-ratelimit-reset-requests: "},
       {"x-corvanth-ratelimit-limit-tokens: ", "x-corvanth-ratelimit-remaining-tokens: ",
        "x-corvanth-ratelimit-reset-tokens: "}}};
  // The six fields as one group of lines, written on the stack and then
  // copied once: at most 6 x (40 + 20 + 2) bytes.
  char buf[512];
  char* at = buf;
  // Copies without checking for room: longer names or further fields need the size of buf worked
  // out again.
  const auto put = [&](std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  };
  const std::optional<RateState>* rates[2] = {&requests, &tokens};
  for (int what = 0; what < 2; ++what) {
    const std::optional<RateState>& rate = *rates[what];
    if (!rate) continue;
    const auto& names = kNames[taken ? 1 : 0][what];
    put(names[0]);
    at = write_decimal(at, rate->limit);
    put("\r\n");
    put(names[1]);
    at = write_decimal(at, rate->remaining);
    put("\r\n");
    put(names[2]);
    // "1s", "6m0s", "120ms", "1h2m3s": as OpenAI writes its resets.
    if (const std::uint64_t ms = rate->reset_ms; ms < 1000) {
      at = write_decimal(at, ms);
      put("ms");
    } else {
      // Rounded up to whole seconds, so 1500 ms reads "2s" and 59500 ms "1m0s". From an hour on
      // the minutes are written even when 0: 3600 s is "1h0m0s".
      const std::uint64_t secs = (ms + 999) / 1000;
      if (secs >= 3600) {
        at = write_decimal(at, secs / 3600);
        put("h");
      }
      if (secs >= 60) {
        at = write_decimal(at, secs / 60 % 60);
        put("m");
      }
      at = write_decimal(at, secs % 60);
      put("s");
    }
    put("\r\n");
  }
  // Remembered after the text is built, so that `said` describes exactly the lines it holds.
  said.taken = taken;
  for (int what = 0; what < 2; ++what) {
    said.has[what] = rates[what]->has_value();
    if (said.has[what]) said.rates[what] = **rates[what];
  }
  said.text.assign(buf, at);
  answer.push_back(http::Header{std::string(), said.text});
}

LimitLease& LimitLease::operator=(LimitLease&& o) noexcept {
  if (this != &o) {
    // Lets go of the hold this lease had before taking the other; overwriting it would leave its
    // place in flight occupied for good. In the move constructor the members are still empty and
    // this does nothing.
    end();
    limiter_ = std::move(o.limiter_);
    remote_ = std::move(o.remote_);
    own_ = o.own_;
    model_ = o.model_;
    budget_ = o.budget_;
    tokens_ = o.tokens_;
    usd_ = o.usd_;
    reconciled_ = o.reconciled_;
    used_tokens_ = o.used_tokens_;
    used_usd_ = o.used_usd_;
    headers_ = o.headers_;
    // With limiter_ and remote_ both empty, the source's destructor finds nothing to end, so one
    // reservation is released once.
    o.limiter_.reset();
  }
  return *this;
}

// The first call counts and later ones are ignored. A remote hold is told at once and stays in
// flight; a local one just notes the figures until end().
void LimitLease::reconcile(std::uint64_t tokens, double usd) {
  if (remote_ && !reconciled_) {
    reconciled_ = true;
    remote_->settle(true, tokens, usd, false);
    return;
  }
  if (!limiter_ || reconciled_) return;
  // Settled with the end, under one lock: the end follows at once (a whole
  // answer's before it goes out, a stream's at its final event's close).
  reconciled_ = true;
  used_tokens_ = tokens;
  used_usd_ = usd;
}

void LimitLease::end() {
  if (remote_) {
    // Ended without its usage: the reservation counts as used.
    remote_->settle(false, 0, 0, true);
    // Clearing the pointer, here and for limiter_ below, makes a second end() do nothing, so
    // calling it before the destructor runs is fine.
    remote_.reset();
    return;
  }
  if (!limiter_) return;
  limiter_->release(*this, reconciled_, used_tokens_, used_usd_);
  limiter_.reset();
}

// Works in three steps under the lock: find the entries, check each limit, then take them all.
// Refusals return before the third step, so rates, places in flight and reservations stay as they
// were.
Result<LimitLease, LimitRefusal> Limiter::acquire(const config::ProfileLimits& limits, const LimitAsk& ask,
                                                 std::int64_t now_ms) {
  const double now = static_cast<double>(now_ms);
  const config::RateLimits* model_rates = nullptr;
  for (const auto& [name, rates] : limits.models) {
    if (name == ask.model) model_rates = &rates;
  }
  // The capped figure is what gets checked, reserved and kept in the lease; release() subtracts
  // this same number.
  const std::uint64_t tokens = std::min(ask.tokens, limits.max_reserved_tokens);
  const bool budgeted = limits.budget_usd || limits.budget_tokens;

  std::lock_guard lock(mu_);
  // Finds or creates the entry. The reference stays valid across later insertions, which is what
  // lets leases and last_ keep pointers.
  const auto entry = [this](std::string_view profile, std::string_view model) -> Rate& {
    const std::pair<std::string_view, std::string_view> key{profile, model};
    auto it = rates_.find(key);
    if (it == rates_.end()) it = rates_.emplace(std::pair{std::string(profile), std::string(model)}, Rate{}).first;
    return it->second;
  };
  // The entries of the last request, found again without a lookup when the
  // next one is of the same profile and model (entries are never removed).
  if (last_.limits != &limits || last_.profile != ask.profile || last_.model != ask.model ||
      (model_rates != nullptr) != (last_.model_rate != nullptr) || budgeted != (last_.budget != nullptr)) {
    // The entries depend on the profile and model names, not on the numbers in `limits`. The
    // condition also compares whether a model rate and a budget exist, so a hit cannot leave a
    // needed pointer null.
    last_.limits = &limits;
    last_.profile = ask.profile;
    last_.model = ask.model;
    last_.own = &entry(ask.profile, {});
    // A model gets an entry only when the limits name it: the models a
    // client names cannot grow the map.
    last_.model_rate = model_rates != nullptr ? &entry(ask.profile, ask.model) : nullptr;
    last_.budget = nullptr;
    if (budgeted) {
      auto it = budgets_.find(ask.profile);
      if (it == budgets_.end()) it = budgets_.emplace(std::string(ask.profile), Budget{}).first;
      last_.budget = &it->second;
    }
  }
  Rate& own = *last_.own;
  Rate* model = model_rates != nullptr ? last_.model_rate : nullptr;
  // Every limit is checked before any is taken: all or nothing.
  struct Scope {
    Rate* rate;
    const config::RateLimits* limits;
    std::string_view model;  // a model's own limits ("models.NAME." before the limit's name); empty: the profile's
    // Holds each outcome between check and take, so that a new arrival time is stored once every
    // limit has passed.
    Check requests, tokens;
  };
  Scope scope_list[2] = {{&own, &limits.rates, {}, {}, {}}, {model, model_rates, ask.model, {}, {}}};
  // Without model limits the second scope holds null pointers, and the span leaves it out.
  const std::span<Scope> scopes(scope_list, model != nullptr ? 2 : 1);
  // The rates as they stand, for a refusal (the profile's, else the model's).
  const auto standing = [&] {
    RateScope rs[2];
    for (std::size_t i = 0; i < scopes.size(); ++i) rs[i] = {scopes[i].limits, scopes[i].rate->requests_tat, scopes[i].rate->tokens_tat};
    return rate_headers(std::span<const RateScope>(rs, scopes.size()), now);
  };
  // The profile's limits come before the model's, so when both are exceeded the refusal names the
  // profile's.
  for (Scope& s : scopes) {
    if (s.limits->max_in_flight && s.rate->in_flight >= *s.limits->max_in_flight) {
      // When a running request will finish is not known, so the retry time is the minimum of 1
      // second.
      return fail(refusal("max_in_flight", ask.profile, s.model, limits, s.rate->in_flight, 1, 0, standing()));
    }
    if (s.limits->requests_per_minute) {
      s.requests = gcra(s.rate->requests_tat, now, *s.limits->requests_per_minute, 1);
      if (!s.requests.fits) {
        return fail(refusal("requests_per_minute", ask.profile, s.model, limits, 0, seconds_until(s.requests.wait_ms), 0,
                            standing()));
      }
    }
    if (s.limits->tokens_per_minute) {
      s.tokens = gcra(s.rate->tokens_tat, now, *s.limits->tokens_per_minute, tokens);
      if (!s.tokens.fits) {
        return fail(refusal("tokens_per_minute", ask.profile, s.model, limits, 0, seconds_until(s.tokens.wait_ms), 0,
                            standing()));
      }
    }
  }
  Budget* budget = nullptr;
  if (budgeted) {
    budget = last_.budget;
    // The period named last holds until its end (or the kind changes).
    if (now_ms < budget->period_from_ms || now_ms >= budget->period_until_ms ||
        budget->period_kind != limits.budget_period) {
      // A new entry has period_until_ms 0, so its first request comes here. So does a clock set
      // back before period_from_ms; if the ordinal still matches, what was spent is kept.
      const std::int64_t period_id = budget_period_id(limits.budget_period, now_ms);
      const BudgetPeriod period = budget_period(limits.budget_period, now_ms);
      if (budget->period_id != period_id) {
        // A new period starts from nothing (requests still running keep
        // their reservations).
        budget->period_id = period_id;
        budget->period = period.name;
        budget->spent_usd = 0;
        budget->spent_tokens = 0;
      }
      budget->period_kind = limits.budget_period;
      // The time of naming, not the period's start: an earlier time in the same period is simply
      // worked out again.
      budget->period_from_ms = now_ms;
      budget->period_until_ms = period.end_ms;
    }
    // This request's own cost is not part of the test. With a budget of 10, 9.5 spent and 0.4
    // reserved, a request for 0.5 still passes, so the total can end above the budget.
    const bool spent = limits.budget_usd
                           ? budget->spent_usd + budget->reserved_usd >= *limits.budget_usd
                           : budget->spent_tokens + budget->reserved_tokens >= *limits.budget_tokens;
    if (spent) {
      const std::int64_t end = budget_period(limits.budget_period, now_ms).end_ms;
      return fail(refusal(limits.budget_usd ? "budget_usd" : "budget_tokens", ask.profile, {}, limits, 0,
                          seconds_until(static_cast<double>(end) - now), end, standing()));
    }
  }

  LimitLease lease;
  lease.limiter_ = shared_from_this();
  lease.own_ = &own;
  lease.model_ = model;
  lease.budget_ = budget;
  lease.tokens_ = tokens;
  lease.usd_ = ask.usd;
  for (Scope& s : scopes) {
    // Counted even without max_in_flight, since use() reports the number and release() takes one
    // off in any case.
    s.rate->in_flight += 1;
    if (s.limits->requests_per_minute) s.rate->requests_tat = s.requests.tat;
    if (s.limits->tokens_per_minute) {
      s.rate->tokens_tat = s.tokens.tat;
      // Lets release() turn tokens into milliseconds without having the configuration at hand.
      s.rate->tokens_limit = *s.limits->tokens_per_minute;
    }
  }
  if (budget != nullptr) {
    budget->reserved_usd += ask.usd;
    budget->reserved_tokens += tokens;
  }
  // The client is told of the profile's own rates, else the model's.
  lease.headers_ = standing();
  return lease;
}

// Undoes in acquire()'s entries what the lease took. What was used goes to the period the budget
// holds now, so a request running past midnight on a daily budget may be charged to the new day.
void Limiter::release(const LimitLease& lease, bool reconciled, std::uint64_t tokens, double usd) {
  std::lock_guard lock(mu_);
  for (Rate* r : {lease.own_, lease.model_}) {
    if (r == nullptr) continue;
    // The tokens used in place of those reserved, in the units they were
    // reserved in.
    if (reconciled && r->tokens_limit != 0) {
      const double interval = kMinuteMs / static_cast<double>(r->tokens_limit);
      // At 6000 tokens a minute a token is 10 ms: 1000 reserved and 300 used moves the arrival
      // time back 7000 ms, and using more than reserved moves it ahead. Both counts become doubles
      // before the subtraction, as unsigned ones would wrap below zero.
      r->tokens_tat += (static_cast<double>(tokens) - static_cast<double>(lease.tokens_)) * interval;
    }
    // Guards the unsigned counter against wrapping to a huge value.
    if (r->in_flight > 0) r->in_flight -= 1;
  }
  if (lease.budget_ == nullptr) return;
  Budget& budget = *lease.budget_;
  // The floor of 0 absorbs what rounding leaves after many additions and subtractions of dollars.
  budget.reserved_usd = std::max(0.0, budget.reserved_usd - lease.usd_);
  budget.reserved_tokens -= std::min(budget.reserved_tokens, lease.tokens_);
  // Reconciled: what the answer used. Ended without its usage: what was
  // reserved counts as used.
  budget.spent_usd += reconciled ? usd : lease.usd_;
  budget.spent_tokens += reconciled ? tokens : lease.tokens_;
}

namespace {

// How much of a rate's minute is taken at `now`: the units its theoretical
// arrival time is ahead by.
std::uint64_t in_use(double tat, double now, std::uint64_t limit) {
  const double interval = kMinuteMs / static_cast<double>(limit);
  // Rounds up where state_after() rounds down, so the two agree: at a limit of 60 and 1500 ms
  // ahead, 2 are used and 58 remain. The cap holds when an answer used more than it reserved.
  return std::min(limit, static_cast<std::uint64_t>(std::ceil(std::max(0.0, tat - now) / interval - 1e-9)));
}

// Calls itself once for each model; a model's own use has no `models`, which ends the recursion.
// Limits that are not set are left out.
void write_rates(api::JsonWriter& j, const config::RateLimits& limits, const Limiter::RateUse& r, double now) {
  const auto entry = [&](std::string_view name, std::uint64_t limit, std::uint64_t used) {
    j.key(name).begin_object().member_u64("limit", limit).member_u64("used", used).end_object();
  };
  if (limits.max_in_flight) entry("max_in_flight", *limits.max_in_flight, r.in_flight);
  if (r.models != nullptr) {
    j.key("models").begin_object();
    for (const auto& [model, use] : *r.models) {
      j.key(model).begin_object();
      write_rates(j, use.first, use.second, now);
      j.end_object();
    }
    j.end_object();
  }
  if (limits.requests_per_minute) {
    entry("requests_per_minute", *limits.requests_per_minute, in_use(r.requests_tat, now, *limits.requests_per_minute));
  }
  if (limits.tokens_per_minute) {
    entry("tokens_per_minute", *limits.tokens_per_minute, in_use(r.tokens_tat, now, *limits.tokens_per_minute));
  }
}

}  // namespace

// Looks entries up without creating them, so a profile that has not made a request yet reports
// zeros.
LimitsReport Limiter::report(std::string_view profile, const config::ProfileLimits& limits, std::int64_t now_ms) const {
  std::lock_guard lock(mu_);
  const auto rate = [&](std::string_view model) {
    RateUse u;
    if (auto it = rates_.find(std::pair<std::string_view, std::string_view>{profile, model}); it != rates_.end()) {
      u.requests_tat = it->second.requests_tat;
      u.tokens_tat = it->second.tokens_tat;
      u.in_flight = it->second.in_flight;
    }
    return u;
  };
  std::vector<std::pair<std::string, std::pair<config::RateLimits, RateUse>>> models;
  for (const auto& [model, rates] : limits.models) models.push_back({model, {rates, rate(model)}});
  RateUse own = rate({});
  // Points to the local vector, which has to outlive the limits_report() call below.
  if (!models.empty()) own.models = &models;
  BudgetUse budget;
  if (auto it = budgets_.find(profile); it != budgets_.end()) {
    const Budget& b = it->second;
    // A period that has ended has spent nothing of the new one.
    budget = {b.period_id == budget_period_id(limits.budget_period, now_ms), b.spent_usd, b.spent_tokens, b.reserved_usd,
              b.reserved_tokens};
  }
  return limits_report(limits, own, budget, now_ms);
}

LimitsReport limits_report(const config::ProfileLimits& limits, const Limiter::RateUse& own_use,
                           const BudgetUse& b, std::int64_t now_ms) {
  const double now = static_cast<double>(now_ms);
  const BudgetPeriod period = budget_period(limits.budget_period, now_ms);
  Limiter::RateUse own = own_use;
  std::vector<std::pair<std::string, std::pair<config::RateLimits, Limiter::RateUse>>> models;
  if (own.models != nullptr) {
    // Sorted in a copy, because the caller's vector is const; own.models is then turned to the
    // copy.
    models = *own.models;
    std::sort(models.begin(), models.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    own.models = &models;
  }
  LimitsReport out;
  api::JsonWriter j(out.limits);
  j.begin_object();
  if (limits.budget_usd || limits.budget_tokens) {
    // Formatted once and used both for budget_spent and inside the JSON, so the two show the same
    // digits.
    std::string spent;
    if (limits.budget_usd) {
      out.budget_key = "budget_spent_usd";
      // Spending left from an ended period shows as 0, since the stored sum is not cleared until
      // the profile's next acquire(). Reservations are shown regardless, as their requests are
      // still running.
      api::JsonWriter(spent).f64(b.current ? b.spent_usd : 0.0);
      j.key("budget_usd").begin_object().key("limit").f64(*limits.budget_usd);
    } else {
      out.budget_key = "budget_spent_tokens";
      api::JsonWriter(spent).u64(b.current ? b.spent_tokens : 0);
      j.key("budget_tokens").begin_object().member_u64("limit", *limits.budget_tokens);
    }
    out.budget_spent = spent;
    j.member("period", period.name).member("renews_at", utc_time(period.end_ms));
    j.key("reserved");
    if (limits.budget_usd) {
      j.f64(b.reserved_usd);
    } else {
      j.u64(b.reserved_tokens);
    }
    j.key("spent").raw(spent).end_object();
  }
  write_rates(j, limits.rates, own, now);
  j.end_object();
  return out;
}

// Returns the sums as stored, without comparing them to the clock. They belong to the period named
// in `period`, which moves on at an acquire() with a budget, so read them together.
Limiter::Use Limiter::use(std::string_view profile) const {
  std::lock_guard lock(mu_);
  Use u;
  if (auto r = rates_.find(std::pair<std::string_view, std::string_view>{profile, {}}); r != rates_.end()) {
    u.in_flight = r->second.in_flight;
  }
  if (auto b = budgets_.find(profile); b != budgets_.end()) {
    u.spent_usd = b->second.spent_usd;
    u.spent_tokens = b->second.spent_tokens;
    u.period = b->second.period;
  }
  return u;
}

}  // namespace corvanth::server
