#include "server/state/shared_limiter.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <future>
#include <random>

#include "common/log.hpp"
#include "common/log_throttle.hpp"
#include "http/io_pool.hpp"
#include "server/state/redis.hpp"

namespace corvanth::server {

extern const char* const kLimitsLua;

namespace asio = boost::asio;

namespace {

// The key of one of a profile's entries in Redis: "corvanth:{PROFILE}:what",
// the profile's name in braces (a cluster's hash tag: one slot per
// profile), with any '{', '}' or '%' in it percent-encoded.
void append_key(std::string& key, std::string_view profile, std::string_view what) {
  key += "corvanth:{";
  for (char c : profile) {
    if (c == '{' || c == '}' || c == '%') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      key += '%';
      key += kHex[static_cast<unsigned char>(c) >> 4];
      key += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      key += c;
    }
  }
  key += "}:";
  key += what;
}

const RedisScript& limits_script() {
  static const RedisScript script(kLimitsLua);
  return script;
}

const config::RateLimits* model_rates(const config::ProfileLimits& limits, std::string_view model) {
  for (const auto& [name, rates] : limits.models) {
    if (name == model) return &rates;
  }
  return nullptr;
}

// The codes the script reads: a budget (0 none, 1 usd, 2 tokens) and its
// period (1 day, 2 week, 3 month).
int budget_code(const config::ProfileLimits& limits) {
  if (limits.budget_usd) return 1;
  if (limits.budget_tokens) return 2;
  return 0;
}
int period_code(const config::ProfileLimits& limits) {
  if (limits.budget_period == "day") return 1;
  if (limits.budget_period == "week") return 2;
  return 3;
}

// A run's numbers as the script unpacks them ("<d" each): little-endian
// IEEE doubles, one argument for all of them.
class Numbers {
 public:
  Numbers& operator<<(double v) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i, bits >>= 8) bytes_[size_++] = static_cast<char>(bits & 0xff);
    return *this;
  }
  std::string_view text() const { return {bytes_, size_}; }

 private:
  char bytes_[8 * 12];
  std::size_t size_ = 0;
};
double unpack_double(const char* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(p[i]);
  return std::bit_cast<double>(bits);
}

// The key the script declares: the profile's state (its rates, its
// models', requests in flight, budget, and its running requests' leases).
void add_keys(RedisArgs& a, std::string_view profile) {
  thread_local std::string key;
  key.clear();
  append_key(key, profile, "state");
  a.key(key);
}

// The script's reply to "check" and "read", read.
struct Reply {
  bool ok = false;
  std::string_view limit;
  int scope = 0;
  double wait_ms = 0;
  std::int64_t now = 0;
  double tat[2][2] = {{0, 0}, {0, 0}};  // [profile, model][requests, tokens]
  std::uint64_t flight[2] = {0, 0};
  double spent = 0, reserved = 0;
  std::int64_t ends = 0;
};
// Fourteen packed doubles.
std::optional<Reply> read_reply(const RedisValue& v) {
  constexpr std::size_t kCount = 14;
  if (v.type != RedisValue::Type::Text || v.text.size() != kCount * 8) return std::nullopt;
  double x[kCount];
  for (std::size_t i = 0; i < kCount; ++i) x[i] = unpack_double(v.text.data() + i * 8);
  static constexpr std::string_view kLimits[] = {"", "max_in_flight", "requests_per_minute", "tokens_per_minute",
                                                 "budget"};
  const auto limit = static_cast<std::size_t>(x[1]);
  if (!(x[1] >= 0) || limit >= std::size(kLimits)) return std::nullopt;
  Reply r;
  r.ok = x[0] == 1;
  r.limit = kLimits[limit];
  r.scope = static_cast<int>(x[2]);
  r.wait_ms = x[3];
  r.now = static_cast<std::int64_t>(x[4]);
  r.tat[0][0] = x[5];
  r.tat[0][1] = x[6];
  r.flight[0] = static_cast<std::uint64_t>(x[7]);
  r.tat[1][0] = x[8];
  r.tat[1][1] = x[9];
  r.flight[1] = static_cast<std::uint64_t>(x[10]);
  r.spent = x[11];
  r.reserved = x[12];
  r.ends = static_cast<std::int64_t>(x[13]);
  return r;
}

// A check waiting for its part of a run's reply.
struct CheckWaiter {
  virtual ~CheckWaiter() = default;
  virtual void done(std::optional<RedisValue> reply) = 0;
};
template <class Handler>
struct CheckWaiterFor : CheckWaiter {
  explicit CheckWaiterFor(Handler h) : handler(std::move(h)) {}
  void done(std::optional<RedisValue> reply) override { std::move(handler)(std::move(reply)); }
  Handler handler;
};

// Checks of one profile and model asked on one connection in one turn of
// its loop: sent as one run of the script, which takes them in order as if
// each were a run of its own. Under load that is one command in Redis for
// many requests; alone, a check waits for nothing longer than before (the
// write went out at the end of the turn already).
struct CheckBatch {
  std::string profile;
  std::string model;
  std::string numbers;  // each check's, one after the other
  std::vector<std::string> members;
  std::vector<std::unique_ptr<CheckWaiter>> waiting;
};
constexpr std::size_t kMostInBatch = 64;
constexpr std::size_t kCheckReply = 14 * 8;  // a check's part of the reply

}  // namespace

struct SharedLimiter::Connection {
  asio::io_context* ctx = nullptr;
  std::unique_ptr<RedisConnection> redis;
  std::vector<std::shared_ptr<CheckBatch>> batches;  // asked this turn, sent at its end
  bool flush_posted = false;

  void ask(std::string_view profile, std::string_view model, std::string_view numbers, std::string member,
           std::unique_ptr<CheckWaiter> waiter, const std::shared_ptr<Connection>& self) {
    CheckBatch* batch = nullptr;
    for (const auto& b : batches) {
      if (b->profile == profile && b->model == model && b->waiting.size() < kMostInBatch) batch = b.get();
    }
    if (batch == nullptr) {
      auto b = std::make_shared<CheckBatch>();
      b->profile = std::string(profile);
      b->model = std::string(model);
      batch = b.get();
      batches.push_back(std::move(b));
    }
    batch->numbers.append(numbers);
    batch->members.push_back(std::move(member));
    batch->waiting.push_back(std::move(waiter));
    if (!flush_posted) {
      flush_posted = true;
      asio::post(*ctx, [self] { self->flush(); });
    }
  }

  void flush() {
    flush_posted = false;
    std::vector<std::shared_ptr<CheckBatch>> sending;
    sending.swap(batches);
    for (auto& b : sending) {
      if (!redis) {
        for (auto& w : b->waiting) w->done(std::nullopt);
        continue;
      }
      RedisArgs args;
      add_keys(args, b->profile);
      args.arg("check").arg(b->numbers).arg(b->model);
      for (const std::string& m : b->members) args.arg(m);
      redis->eval(limits_script(), std::move(args), [b](std::optional<RedisValue> reply) {
        const std::size_t n = b->waiting.size();
        if (n == 1) {
          b->waiting[0]->done(std::move(reply));
          return;
        }
        // Else each its part; an error, or a reply of the wrong size, to all.
        const bool parts = reply && reply->type == RedisValue::Type::Text && reply->text.size() == n * kCheckReply;
        for (std::size_t i = 0; i < n; ++i) {
          if (!parts) {
            b->waiting[i]->done(reply);
            continue;
          }
          RedisValue part;
          part.type = RedisValue::Type::Text;
          part.text.assign(reply->text, i * kCheckReply, kCheckReply);
          b->waiting[i]->done(std::move(part));
        }
      });
    }
  }
};

namespace {

// Keeps the gateway's status told of whether Redis answers.
class StatusWatcher : public RedisWatcher {
 public:
  explicit StatusWatcher(std::shared_ptr<SharedStateStatus> status) : status_(std::move(status)) {}
  void reachable(bool yes) override {
    if (yes) {
      status_->up.fetch_add(1, std::memory_order_relaxed);
    } else {
      status_->up.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  std::shared_ptr<SharedStateStatus> status_;
};

}  // namespace

// A request's reservation in Redis, settled on the connection it was made
// on.
class SharedLimiter::Hold : public RemoteHold {
 public:
  void settle(bool reconciled, std::uint64_t tokens, double usd, bool release) override {
    if (!release && in_flight) {
      // Settled with the end, in one run: the request still holds its
      // place in flight.
      held_ = Usage{tokens, usd};
      return;
    }
    if (release && held_) {
      reconciled = true;
      tokens = held_->tokens;
      usd = held_->usd;
      held_.reset();
    }
    // After the answer's usage was settled, the end only gives back the
    // request's place in flight.
    const bool budget = !settled_ && budget_kind != 0;
    const bool rates = reconciled && !settled_ && (own_tpm != 0 || model_tpm != 0);
    const bool flight = release && in_flight;
    settled_ = true;
    if (!budget && !rates && !flight) return;
    RedisArgs args;
    add_keys(args, profile);
    Numbers n;
    n << (reconciled ? 1 : 0) << (release ? 1 : 0) << static_cast<double>(reserved_tokens) << static_cast<double>(tokens)
      << usd << static_cast<double>(own_tpm) << static_cast<double>(model_tpm) << budget_kind << (budget ? 1 : 0)
      << reserved_usd;
    args.arg("settle").arg(n.text()).arg(model_name).arg(member);
    if (conn->redis) conn->redis->eval_detached(limits_script(), std::move(args));
  }

  std::shared_ptr<Connection> conn;
  std::string profile;
  std::string model_name;  // empty: the model has no limits of its own
  std::string member;  // its lease's field in Redis ("l:id|amount|flags|model"); empty: none
  std::uint64_t reserved_tokens = 0;
  double reserved_usd = 0;
  std::uint64_t own_tpm = 0, model_tpm = 0;
  bool in_flight = false;  // a max_in_flight holds a place
  int budget_kind = 0;     // as budget_code

 private:
  struct Usage {
    std::uint64_t tokens = 0;
    double usd = 0;
  };
  bool settled_ = false;
  std::optional<Usage> held_;  // the answer's usage, settled with the end
};

std::shared_ptr<SharedLimiter> SharedLimiter::create(const config::StateConfig& state, std::chrono::milliseconds lease) {
  if (state.backend != "redis") return nullptr;
  std::shared_ptr<SharedLimiter> s(new SharedLimiter());
  s->config_ = state;
  s->lease_ = lease;
  s->closed_ = state.on_unavailable == "closed";
  std::random_device rd;
  s->id_prefix_ = fmt::format("{:08x}{:08x}-", rd(), rd());
  return s;
}

SharedLimiter::~SharedLimiter() { close(); }

void SharedLimiter::start(http::IoPool& pool) {
  const std::optional<RedisAddress> address = parse_redis_url(config_.redis_url);
  if (!address) return;
  auto watcher = std::make_shared<StatusWatcher>(status_);
  status_->connections.store(pool.size(), std::memory_order_relaxed);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    auto c = std::make_shared<Connection>();
    c->ctx = &pool.context(i);
    // A command unanswered for a second takes Redis as away.
    c->redis = std::make_unique<RedisConnection>(*c->ctx, *address, std::chrono::milliseconds(1000), watcher);
    connections_.push_back(std::move(c));
  }
  log::info(log::kServer, "Limits are counted in Redis at {}:{}", address->host, address->port);
}

void SharedLimiter::close() {
  // The list stays (a worker may be reading it); each connection is ended
  // on its own thread, once.
  if (closed_all_.exchange(true)) return;
  std::vector<std::future<void>> done;
  for (auto& c : connections_) {
    if (c->ctx->stopped()) {
      // Nothing runs the connection any more (its io_context still
      // exists): ended here, before its io_context is.
      c->redis.reset();
      continue;
    }
    auto closed = std::make_shared<std::promise<void>>();
    done.push_back(closed->get_future());
    asio::post(*c->ctx, [c, closed] {
      c->redis.reset();
      closed->set_value();
    });
  }
  for (auto& f : done) f.wait_for(std::chrono::seconds(1));
}

std::string SharedLimiter::next_id() { return id_prefix_ + std::to_string(next_id_.fetch_add(1, std::memory_order_relaxed)); }

void SharedLimiter::note_unavailable(std::string_view why) {
  status_->unavailable_requests.fetch_add(1, std::memory_order_relaxed);
  if (auto held = unavailable_lines_->admit("redis")) {
    log::warn(log::kServer, "Redis at {} cannot be reached ({}): {}{}", redacted_url(config_.redis_url), why,
              closed_ ? "requests of limited profiles are refused with 503"
                      : "limits are counted in this process alone until it answers again",
              *held > 0 ? fmt::format(" ({} more requests met it away in the last minute)", *held) : std::string());
  }
}

asio::awaitable<std::optional<Result<LimitLease, LimitRefusal>>> SharedLimiter::acquire(
    const config::ProfileLimits& limits, const LimitAsk& ask) {
  const auto ex = co_await asio::this_coro::executor;
  asio::execution_context* here = &asio::query(ex, asio::execution::context);
  std::shared_ptr<Connection> conn;
  for (const auto& c : connections_) {
    if (static_cast<asio::execution_context*>(c->ctx) == here) conn = c;
  }
  if (!conn || !conn->redis || !conn->redis->connected()) {
    note_unavailable("not connected");
    co_return std::nullopt;
  }
  const config::RateLimits* model = model_rates(limits, ask.model);
  const std::uint64_t tokens = std::min(ask.tokens, limits.max_reserved_tokens);
  const int budget = budget_code(limits);
  const auto limit_of = [](const std::optional<std::uint64_t>& v) { return static_cast<double>(v.value_or(0)); };
  const std::string_view model_name = model != nullptr ? ask.model : std::string_view();
  // The lease holds what the request takes until it ends: a place in flight
  // of the profile ("o") or of the model ("m"), a reservation of the budget
  // ("b"). It names them, so that a lease that runs out gives them back.
  std::string member;
  {
    std::string flags;
    if (limits.rates.max_in_flight) flags += 'o';
    if (model != nullptr && model->max_in_flight) flags += 'm';
    if (budget != 0) flags += 'b';
    if (!flags.empty()) {
      const std::string id = next_id();
      char amount[32];
      const char* end = limits.budget_usd ? std::to_chars(amount, amount + sizeof amount, ask.usd).ptr
                                          : std::to_chars(amount, amount + sizeof amount, tokens).ptr;
      member.reserve(id.size() + flags.size() + model_name.size() + 26);
      member.append("l:").append(id).append("|").append(std::string_view(amount, static_cast<std::size_t>(end - amount))).append("|").append(flags).append("|").append(model_name);
    }
  }
  Numbers n;
  n << static_cast<double>(lease_.count()) << static_cast<double>(tokens) << ask.usd;
  n << limit_of(limits.rates.requests_per_minute) << limit_of(limits.rates.tokens_per_minute)
    << limit_of(limits.rates.max_in_flight);
  n << limit_of(model != nullptr ? model->requests_per_minute : std::nullopt)
    << limit_of(model != nullptr ? model->tokens_per_minute : std::nullopt)
    << limit_of(model != nullptr ? model->max_in_flight : std::nullopt);
  n << budget << (limits.budget_usd ? *limits.budget_usd : limit_of(limits.budget_tokens)) << period_code(limits);
  // Sent with the others of this profile and model asked in this turn.
  std::optional<RedisValue> value = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                                  void(std::optional<RedisValue>)>(
      [&](auto handler) {
        conn->ask(ask.profile, model_name, n.text(), member,
                  std::make_unique<CheckWaiterFor<decltype(handler)>>(std::move(handler)), conn);
      },
      asio::use_awaitable);
  if (!value) {
    note_unavailable("no answer");
    co_return std::nullopt;
  }
  std::optional<Reply> reply = read_reply(*value);
  if (!reply) {
    note_unavailable(value->type == RedisValue::Type::Error ? value->text : "an unexpected reply");
    co_return std::nullopt;
  }
  const double now = static_cast<double>(reply->now);
  RateScope scopes[2] = {{&limits.rates, reply->tat[0][0], reply->tat[0][1]},
                         {model, reply->tat[1][0], reply->tat[1][1]}};
  LimitHeaders headers = rate_headers(std::span<const RateScope>(scopes, model != nullptr ? 2 : 1), now);
  if (!reply->ok) {
    const bool by_budget = reply->limit == "budget";
    const std::string_view limit = by_budget ? (limits.budget_usd ? "budget_usd" : "budget_tokens")
                                             : std::string_view(reply->limit);
    const int scope = reply->scope == 2 ? 1 : 0;
    co_return fail(refusal(limit, ask.profile, scope == 1 ? ask.model : std::string_view(), limits,
                           reply->flight[scope], seconds_until(reply->wait_ms), reply->ends, std::move(headers)));
  }
  auto hold = std::make_unique<Hold>();
  hold->conn = conn;
  hold->profile = std::string(ask.profile);
  hold->model_name = std::string(model_name);
  hold->member = std::move(member);
  hold->reserved_tokens = tokens;
  hold->reserved_usd = ask.usd;
  hold->own_tpm = limits.rates.tokens_per_minute.value_or(0);
  hold->model_tpm = model != nullptr ? model->tokens_per_minute.value_or(0) : 0;
  hold->in_flight = limits.rates.max_in_flight || (model != nullptr && model->max_in_flight);
  hold->budget_kind = budget;
  LimitLease lease;
  lease.remote_ = std::move(hold);
  lease.headers_ = std::move(headers);
  co_return lease;
}

asio::awaitable<std::optional<LimitsReport>> SharedLimiter::report(std::string_view profile,
                                                                   const config::ProfileLimits& limits) {
  const auto ex = co_await asio::this_coro::executor;
  asio::execution_context* here = &asio::query(ex, asio::execution::context);
  std::shared_ptr<Connection> conn;
  for (const auto& c : connections_) {
    if (static_cast<asio::execution_context*>(c->ctx) == here) conn = c;
  }
  if (!conn || !conn->redis || !conn->redis->connected()) co_return std::nullopt;
  Numbers n;
  n << budget_code(limits) << period_code(limits);
  // The profile's own rates and budget, then each model's rates.
  const auto read = [&](std::string_view model) -> asio::awaitable<std::optional<Reply>> {
    RedisArgs args;
    add_keys(args, profile);
    args.arg("read").arg(n.text()).arg(model);
    std::optional<RedisValue> v = co_await conn->redis->eval(limits_script(), std::move(args));
    if (!v) co_return std::nullopt;
    co_return read_reply(*v);
  };
  std::optional<Reply> own = co_await read({});
  if (!own) co_return std::nullopt;
  Limiter::RateUse use{own->tat[0][0], own->tat[0][1], own->flight[0], nullptr};
  std::vector<std::pair<std::string, std::pair<config::RateLimits, Limiter::RateUse>>> models;
  for (const auto& [name, rates] : limits.models) {
    std::optional<Reply> m = co_await read(name);
    if (!m) co_return std::nullopt;
    models.push_back({name, {rates, Limiter::RateUse{m->tat[1][0], m->tat[1][1], m->flight[1], nullptr}}});
  }
  if (!models.empty()) use.models = &models;
  BudgetUse b{true, own->spent, static_cast<std::uint64_t>(own->spent), own->reserved,
              static_cast<std::uint64_t>(own->reserved)};
  co_return limits_report(limits, use, b, own->now);
}

}  // namespace corvanth::server
