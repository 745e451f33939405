/*
 * Keeps the records of finished requests and counts them, along with failed upstream calls, then
 * serves both as log queries, totals and Prometheus text. A writing thread finds its own shard
 * through shard(), then updates that shard's counters and ring under the shard's lock. Readers go
 * through each_shard(), which holds the list lock while it locks the shards one after another, so
 * the lock order is list first, shard second; shard() has released the list lock before its caller
 * locks the shard. Ids come from one atomic counter shared by the shards, which is what lets
 * readers sort merged records into a single order. metrics_text() adds the shards into a fresh
 * Metrics and formats that sum after the locks are gone.
 */
#include "server/observe/observe.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "api/json/read.hpp"
#include "api/json/writer.hpp"
#include "http/message.hpp"
#include "common/quoted.hpp"
#include "server/observe/prometheus_text.hpp"

namespace corvanth::server {

namespace {

// Indexed by the enumerators' values.
constexpr std::string_view kRouteNames[] = {"none", "local", "remote", "bypass"};
constexpr std::string_view kFallbackNames[] = {"none", "unreachable", "local_error", "context_overflow"};
constexpr std::string_view kEndingNames[] = {"complete", "broken", "client_gone"};
// The position here is the enumerator's value, so a new failure kind needs its name at the
// matching place and a larger kFailures below, which sizes the counters.
constexpr std::string_view kFailureNames[] = {"connect",  "timeout",      "io",           "http_4xx",
                                              "rate_limited", "http_5xx", "stream_broken"};

}  // namespace

// This and the three functions below index their table with no range check, so the argument has to
// be one of the declared enumerators.
std::string_view route_name(RouteTaken r) { return kRouteNames[static_cast<std::size_t>(r)]; }
std::string_view fallback_name(Fallback f) { return kFallbackNames[static_cast<std::size_t>(f)]; }
std::string_view ending_name(Ending e) { return kEndingNames[static_cast<std::size_t>(e)]; }
std::string_view failure_name(UpstreamFailure f) { return kFailureNames[static_cast<std::size_t>(f)]; }

// ---- metrics

namespace {

// Bucket bounds: the GenAI conventions' for durations, first tokens and
// token counts; the gateway's own overhead from 10 µs.
constexpr std::array<double, 14> kDurationBounds = {0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64,
                                                    1.28, 2.56, 5.12, 10.24, 20.48, 40.96, 81.92};
// Each bounds table must stay in ascending order, because observe() does a binary search in it.
constexpr std::array<double, 16> kFirstTokenBounds = {0.001, 0.005, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1,
                                                      0.25, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5, 10.0};
// Powers of four, from 4^0 = 1 to 4^13 = 67108864.
constexpr std::array<double, 14> kTokenBounds = {1, 4, 16, 64, 256, 1024, 4096, 16384, 65536, 262144,
                                                 1048576, 4194304, 16777216, 67108864};
constexpr std::array<double, 13> kOverheadBounds = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                                    0.0025, 0.005, 0.01, 0.025, 0.05, 0.1};

// A histogram whose bounds are passed in by the caller instead of being stored, so the same table
// has to be used for observing and for printing. The counts are per bucket, not cumulative.
template <std::size_t N>
struct Histogram {
  std::array<std::uint64_t, N + 1> counts{};  // per bucket, the last above every bound
  double sum = 0;

  // lower_bound finds the first bound not below v, so a value equal to a bound belongs to that
  // bound's bucket, as Prometheus's "le" label requires. With kDurationBounds, 0.04 goes to index
  // 2, 0.05 to index 3, and 100 to index 14, the extra slot above the last bound.
  void observe(double v, const std::array<double, N>& bounds) {
    const auto at = std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin();
    counts[static_cast<std::size_t>(at)] += 1;
    sum += v;
  }
  void add(const Histogram& o) {
    // Runs to N inclusive, since counts has one more slot than there are bounds.
    for (std::size_t i = 0; i <= N; ++i) counts[i] += o.counts[i];
    sum += o.sum;
  }
  // Looks at the counts and not at the sum: observations of 0 leave the sum at 0 but still count.
  bool empty() const {
    for (std::uint64_t c : counts) {
      if (c != 0) return false;
    }
    return true;
  }
};

// What is counted under one model label. A shard's Metrics holds one per label it has seen.
struct ModelSeries {
  Histogram<kDurationBounds.size()> duration;
  Histogram<kFirstTokenBounds.size()> first_token;
  Histogram<kTokenBounds.size()> input_tokens;
  Histogram<kTokenBounds.size()> output_tokens;
  // The parts of those the answers told, and what they cost.
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost_usd = 0;
  std::uint64_t unpriced = 0;

  // A field added to this struct must be added here too, or it stays at zero in the merged series
  // that /metrics prints.
  void add(const ModelSeries& o) {
    duration.add(o.duration);
    first_token.add(o.first_token);
    input_tokens.add(o.input_tokens);
    output_tokens.add(o.output_tokens);
    cache_read_tokens += o.cache_read_tokens;
    cache_write_tokens += o.cache_write_tokens;
    reasoning_tokens += o.reasoning_tokens;
    cost_usd += o.cost_usd;
    unpriced += o.unpriced;
  }
};

// These sizes must match the enumerations: arrays of these lengths are indexed by the enumerators'
// values, and the cell number below is built from them.
constexpr std::size_t kRoutes = 4;
constexpr std::size_t kIntents = 10;  // the nine intents, and none
constexpr std::size_t kStatusClasses = 5;
constexpr std::size_t kFailures = 7;
constexpr std::size_t kFallbacks = 4;

// One counter for each combination, laid out flat. Two dialects give 4 * 10 * 2 * 5 = 400 cells.
std::size_t request_cells(std::size_t dialects) { return kRoutes * kIntents * dialects * kStatusClasses; }

// The record's cell; request_cells() for a dialect not among `dialects`.
std::size_t request_index(const RequestRecord& r, const std::vector<std::string>& dialects) {
  const std::size_t count = dialects.size();
  const std::size_t dialect = static_cast<std::size_t>(std::find(dialects.begin(), dialects.end(), r.dialect) - dialects.begin());
  // An index one past the last cell; record() compares it with the vector's size and leaves the
  // request out of this counter.
  if (dialect == count) return request_cells(count);
  // A request without an intent takes the last slot, 9.
  const std::size_t intent = r.intent ? static_cast<std::size_t>(*r.intent) : kIntents - 1;
  // Status 404 gives class 4 and index 3. The clamp keeps odd values inside the table: a status of
  // 0 lands in the first class, one of 600 or more in the last.
  const std::size_t status = static_cast<std::size_t>(std::clamp(r.status / 100, 1, 5) - 1);
  // A mixed-radix number with the route as the highest digit and the status class as the lowest.
  // With two dialects, route Local (1), no intent (9), dialect 1 and status 200 (index 1) give ((1
  // * 10 + 9) * 2 + 1) * 5 + 1 = 196. metrics_text() takes it apart in reverse, so both must
  // change together.
  return ((static_cast<std::size_t>(r.route) * kIntents + intent) * count + dialect) * kStatusClasses + status;
}

// The counters of one shard, and also the type the readers sum the shards into.
struct Metrics {
  explicit Metrics(std::size_t cells) : requests(cells) {}
  // Its length is fixed by the observer's dialects, which don't change after construction, so the
  // vectors of two shards line up cell by cell.
  std::vector<std::uint64_t> requests;
  std::array<std::uint64_t, kFallbacks> fallbacks{};
  // Where requests were answered (2xx), each counted once as its record is
  // made: the status line's and the dashboard's numbers.
  std::uint64_t answered_local = 0;
  std::uint64_t answered_remote = 0;                   // bypass included, fallbacks included
  std::array<std::uint64_t, kFallbacks> answered_fallbacks{};  // of those, after the local server was meant to
  Histogram<kOverheadBounds.size()> overhead;
  std::uint64_t local_input_tokens = 0;
  std::uint64_t local_output_tokens = 0;
  double local_savings_usd = 0;
  std::map<std::string, ModelSeries, std::less<>> models;
  std::map<std::string, std::array<std::uint64_t, kFailures>, std::less<>> failures;
  // By profile and the limit's key: bounded by the configured limits.
  std::map<std::pair<std::string, std::string>, std::uint64_t> limit_refusals;
  // How many unconfigured model names have their own label in this shard. It only steers record(),
  // so add() doesn't merge it.
  std::size_t extra_models = 0;

  // Both sides must have been built with the same number of cells, as o is read with this object's
  // size.
  void add(const Metrics& o) {
    for (std::size_t i = 0; i < requests.size(); ++i) requests[i] += o.requests[i];
    for (std::size_t i = 0; i < kFallbacks; ++i) fallbacks[i] += o.fallbacks[i];
    answered_local += o.answered_local;
    answered_remote += o.answered_remote;
    for (std::size_t i = 0; i < kFallbacks; ++i) answered_fallbacks[i] += o.answered_fallbacks[i];
    overhead.add(o.overhead);
    local_input_tokens += o.local_input_tokens;
    local_output_tokens += o.local_output_tokens;
    local_savings_usd += o.local_savings_usd;
    // operator[] creates a zeroed series for a label not met yet, so shards that saw different
    // models merge without a special case.
    for (const auto& [name, s] : o.models) models[name].add(s);
    for (const auto& [name, n] : o.limit_refusals) limit_refusals[name] += n;
    for (const auto& [name, f] : o.failures) {
      auto& mine = failures[name];
      for (std::size_t i = 0; i < kFailures; ++i) mine[i] += f[i];
    }
  }
};

constexpr std::string_view kOtherModel = "(other)";

// Numbers start at 1, which leaves 0 to mean "no observer" in the per-thread cache of shard().
std::uint64_t next_instance() {
  static std::atomic<std::uint64_t> n{0};
  return n.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The state one thread writes. mu guards the ring, next and the metrics; thread is set and
// searched under the observer's list lock.
struct Observer::Shard {
  std::thread::id thread;
  std::mutex mu;
  std::vector<RequestRecord> ring;  // grows to the capacity, then wraps
  std::size_t next = 0;             // where the next record goes once full
  Metrics metrics;

  explicit Shard(std::size_t cells) : metrics(cells) {}
};

// A name for this run of the log, unlike any earlier run's: the start time
// and a random part.
std::string new_run_id() {
  std::random_device random;
  // The mask keeps 16 random bits, which fill exactly four hex digits, so two runs started in the
  // same millisecond are still likely to differ.
  return fmt::format("{:x}{:04x}", unix_ms_now(), random() & 0xffffu);
}

// The capacity is raised to at least 1 because record() takes a remainder by it and, once the ring
// is full, writes into an existing slot.
Observer::Observer(std::vector<std::string> dialects, std::vector<std::string> models, std::size_t capacity)
    : instance_(next_instance()),
      run_(new_run_id()),
      dialects_(std::move(dialects)),
      capacity_(std::max<std::size_t>(capacity, 1)) {
  // The set has to be in place before the first record(), which dereferences the loaded pointer
  // without testing it.
  label_models(std::move(models));
}

// Names may repeat across upstreams; label_models() puts them into a set, which drops the
// duplicates.
std::vector<std::string> Observer::configured_models(const config::Config& config) {
  std::vector<std::string> models{config.llm.model};
  for (const config::UpstreamConfig& u : config.upstreams) models.insert(models.end(), u.models.begin(), u.models.end());
  return models;
}

// The list lock is held for the whole pass, so a thread that needs a new shard waits until it
// ends. Shards are visited one at a time while others go on recording, so the merged view is not
// one instant. f must not call shard() or each_shard(): these mutexes are not recursive.
template <class F>
void Observer::each_shard(F&& f) const {
  std::lock_guard list(shards_mu_);
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    f(static_cast<const Shard&>(*s));
  }
}

// Builds a new set and swaps the pointer, so a record() running meanwhile finishes with the set it
// loaded. Labels a shard has already created stay, and a name first counted in extra_models
// remains counted there even if it is configured later.
void Observer::label_models(std::vector<std::string> models) {
  models_.store(std::make_shared<const std::set<std::string, std::less<>>>(std::make_move_iterator(models.begin()),
                                                                          std::make_move_iterator(models.end())),
                std::memory_order_release);
}

// Defined here, where Shard is complete, because destroying the vector of unique_ptr<Shard> needs
// the full type.
Observer::~Observer() = default;

// Returns the calling thread's shard, creating it on first use. The reference stays valid while
// the list grows, since the vector moves the pointers and not the shards.
Observer::Shard& Observer::shard() {
  struct Cached {
    std::uint64_t instance = 0;
    Shard* shard = nullptr;
  };
  // One entry per thread, shared by all observers in the process; it remembers the observer the
  // thread used last.
  thread_local Cached cached;
  // The usual path, without the list lock. Comparing the instance number and not the object's
  // address keeps a new observer at a reused address from matching a stale entry.
  if (cached.instance == instance_) return *cached.shard;
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(shards_mu_);
  Shard* found = nullptr;
  // A thread that switched between observers finds its earlier shard here. A thread id can be
  // reused after its thread has ended; the new thread then carries on with the old shard, which
  // still has a single writer.
  for (const auto& s : shards_) {
    if (s->thread == me) found = s.get();
  }
  if (found == nullptr) {
    shards_.push_back(std::make_unique<Shard>(request_cells(dialects_.size())));
    found = shards_.back().get();
    found->thread = me;
    // Reserves the whole ring now, so that later appends don't reallocate while the shard's lock
    // is held.
    found->ring.reserve(capacity_);
  }
  cached = {instance_, found};
  return *found;
}

// Counts the record first and moves it into the ring last, because the metrics read its fields.
// One lock covers both, so a reader sees a request in the log and in the counters or in neither.
void Observer::record(RequestRecord&& r) {
  Shard& s = shard();
  const double seconds = static_cast<double>(r.total_us) / 1e6;
  std::lock_guard lock(s.mu);
  Metrics& m = s.metrics;
  if (const std::size_t cell = request_index(r, dialects_); cell < m.requests.size()) m.requests[cell] += 1;
  m.fallbacks[static_cast<std::size_t>(r.fallback)] += 1;
  // An answered request whose route is None adds to neither side.
  if (is_answered(r)) {
    if (r.route == RouteTaken::Local) m.answered_local += 1;
    if (r.route == RouteTaken::Remote || r.route == RouteTaken::Bypass) {
      m.answered_remote += 1;
      m.answered_fallbacks[static_cast<std::size_t>(r.fallback)] += 1;
    }
  }
  m.overhead.observe(static_cast<double>(r.gateway_us) / 1e6, kOverheadBounds);
  // Tokens count as local only if no fallback happened.
  if (r.route == RouteTaken::Local && r.fallback == Fallback::None) {
    m.local_input_tokens += r.input_tokens;
    m.local_output_tokens += r.output_tokens;
  }
  m.local_savings_usd += r.local_savings_usd;
  if (!r.refused_by_limit.empty()) m.limit_refusals[{r.profile, r.refused_by_limit}] += 1;
  if (!r.model.empty()) {
    auto it = m.models.find(std::string_view(r.model));
    if (it == m.models.end()) {
      // The configured names are consulted only when the shard has no series under this name yet.
      const bool known = models_.load(std::memory_order_acquire)->contains(std::string_view(r.model));
      // The model name comes from the request, so without a cap each new spelling would add a
      // series for good. The first 32 unconfigured names in a shard get their own label; the 33rd
      // and later ones share "(other)". The cap is per shard, so the merged output can show more
      // than 32.
      if (known || m.extra_models < kMaxExtraModelLabels) {
        if (!known) ++m.extra_models;
        it = m.models.emplace(r.model, ModelSeries{}).first;
      } else {
        // try_emplace leaves an existing "(other)" series as it is and returns it.
        it = m.models.try_emplace(std::string(kOtherModel)).first;
      }
    }
    ModelSeries& series = it->second;
    series.duration.observe(seconds, kDurationBounds);
    // Only successful streams with a measured first byte count here; a ttfb_us of 0 means no
    // reading and would otherwise fall into the lowest bucket.
    if (r.stream && http::is_success(r.status) && r.ttfb_us != 0) {
      series.first_token.observe(static_cast<double>(r.ttfb_us) / 1e6, kFirstTokenBounds);
    }
    // Both at zero means there is nothing to count. Otherwise both histograms get an observation,
    // even for a zero, so their counts stay equal and metrics_text() can test just one of them for
    // emptiness.
    if (r.input_tokens != 0 || r.output_tokens != 0) {
      series.input_tokens.observe(static_cast<double>(r.input_tokens), kTokenBounds);
      series.output_tokens.observe(static_cast<double>(r.output_tokens), kTokenBounds);
    }
    series.cache_read_tokens += r.cache_read_tokens.value_or(0);
    series.cache_write_tokens += r.cache_write_tokens.value_or(0);
    series.reasoning_tokens += r.reasoning_tokens.value_or(0);
    series.cost_usd += r.cost_usd.value_or(0);
    series.unpriced += r.unpriced ? 1 : 0;
  }
  // fetch_add returns the old value, so the first id is 1 and 0 is left for "none yet". Taking the
  // id under the shard's lock makes ids rise in the order the ring is written, and a reader that
  // sees this id in last_id() and then collects waits for the record to be stored.
  r.id = next_id_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (s.ring.size() < capacity_) {
    s.ring.push_back(std::move(r));
  } else {
    // The slot at next holds the shard's oldest record. With a capacity of 3, the fourth record
    // replaces slot 0 and next becomes 1; after slot 2 it returns to 0.
    s.ring[s.next] = std::move(r);
    s.next = (s.next + 1) % capacity_;
  }
}

// Counted when the call fails, apart from record(), so one request with several attempts can add
// several failures. The lookup takes the string_view as it is, and a string is built only for an
// upstream's first failure in this shard.
void Observer::upstream_failed(std::string_view upstream, UpstreamFailure kind) {
  Shard& s = shard();
  std::lock_guard lock(s.mu);
  auto it = s.metrics.failures.find(upstream);
  if (it == s.metrics.failures.end()) it = s.metrics.failures.emplace(std::string(upstream), std::array<std::uint64_t, kFailures>{}).first;
  it->second[static_cast<std::size_t>(kind)] += 1;
}

// Copies the matching records under the locks, so the callers can sort and cut them without
// holding any. The result is in shard order, not id order. Ids start at 1, so 0 selects all.
std::vector<RequestRecord> Observer::collect(std::uint64_t after) const {
  std::vector<RequestRecord> out;
  each_shard([&](const Shard& s) {
    for (const RequestRecord& r : s.ring) {
      if (r.id > after) out.push_back(r);
    }
  });
  return out;
}

// Each shard can hold a full ring, so four busy threads with a capacity of 1000 may yield 4000
// records, of which at most 1000 are returned. None of the newest 1000 can be missing: a shard
// drops a record only after it has taken 1000 newer ones.
std::vector<RequestRecord> Observer::recent(std::size_t limit) const {
  std::vector<RequestRecord> all = collect(0);
  std::sort(all.begin(), all.end(), [](const RequestRecord& a, const RequestRecord& b) { return a.id > b.id; });
  // The ring keeps the newest `capacity` records of all the shards.
  all.resize(std::min({all.size(), limit, capacity_}));
  return all;
}

// With ids 5 to 9 present, after = 4 and a limit of 2 give 5 and 6, and the next call passes 6.
// Records overwritten before the call are simply absent, so a slow reader can see gaps in the ids.
std::vector<RequestRecord> Observer::since(std::uint64_t after, std::size_t limit) const {
  std::vector<RequestRecord> all = collect(after);
  std::sort(all.begin(), all.end(), [](const RequestRecord& a, const RequestRecord& b) { return a.id < b.id; });
  // The oldest first: the next call, after the last of these, gets the rest.
  if (all.size() > limit) all.resize(limit);
  return all;
}

Observer::Totals Observer::totals() const {
  Totals t;
  each_shard([&](const Shard& s) {
    const Metrics& m = s.metrics;
    t.local += m.answered_local;
    t.remote += m.answered_remote;
    // Starts at 1 to skip Fallback::None, which holds the remote answers that were not fallbacks.
    for (std::size_t f = 1; f < kFallbacks; ++f) t.fallbacks += m.answered_fallbacks[f];
    t.local_tokens += m.local_input_tokens + m.local_output_tokens;
  });
  return t;
}

// ---- the text exposition

namespace {

using prometheus::family;
using prometheus::labels;
using prometheus::sample;

// Unpacks a Histogram for the exposition helper; the counts are handed over per bucket, not summed
// up.
template <std::size_t N>
void histogram(std::string& out, std::string_view name, const std::string& label_text, const Histogram<N>& h,
               const std::array<double, N>& bounds) {
  prometheus::histogram(out, name, label_text, h.counts, h.sum, bounds);
}

// In the order of the status index that request_index() computes.
constexpr std::string_view kStatusClassNames[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

std::string Observer::metrics_text(const LoadStatus& load) const {
  Metrics m(request_cells(dialects_.size()));
  // The locks are held only for this sum, so formatting the text doesn't hold up requests.
  each_shard([&](const Shard& s) { m.add(s.metrics); });
  std::string out;
  out.reserve(16384);

  family(out, "gen_ai_server_request_duration_seconds", "histogram",
         "Time from a request's arrival to the last byte of its answer.");
  // No test for emptiness is needed: record() observes a duration right after it creates a series.
  for (const auto& [model, s] : m.models) {
    histogram(out, "gen_ai_server_request_duration_seconds",
              labels({{"gen_ai_operation_name", "chat"}, {"gen_ai_request_model", model}}), s.duration,
              kDurationBounds);
  }
  family(out, "gen_ai_server_time_to_first_token_seconds", "histogram",
         "Time from a streamed request's arrival to the first byte of its answer's events.");
  for (const auto& [model, s] : m.models) {
    // A model that was only asked without streaming, or whose streams failed, has no first-token
    // series.
    if (s.first_token.empty()) continue;
    histogram(out, "gen_ai_server_time_to_first_token_seconds",
              labels({{"gen_ai_operation_name", "chat"}, {"gen_ai_request_model", model}}), s.first_token,
              kFirstTokenBounds);
  }
  family(out, "gen_ai_client_token_usage", "histogram", "Tokens per answer, as the upstream reported them.");
  for (const auto& [model, s] : m.models) {
    // Covers the output histogram too, since record() fills the two together.
    if (s.input_tokens.empty()) continue;
    histogram(out, "gen_ai_client_token_usage",
              labels({{"gen_ai_operation_name", "chat"}, {"gen_ai_request_model", model}, {"gen_ai_token_type", "input"}}),
              s.input_tokens, kTokenBounds);
    histogram(out, "gen_ai_client_token_usage",
              labels({{"gen_ai_operation_name", "chat"}, {"gen_ai_request_model", model}, {"gen_ai_token_type", "output"}}),
              s.output_tokens, kTokenBounds);
  }

  // The parts of the input and output the GenAI token types do not name.
  for (const auto& [name, help, part] :
       {std::tuple{"corvanth_cache_read_tokens_total", "Input tokens read from a prompt cache, as answers told them.",
                   &ModelSeries::cache_read_tokens},
        std::tuple{"corvanth_cache_write_tokens_total", "Input tokens written to a prompt cache, as answers told them.",
                   &ModelSeries::cache_write_tokens},
        std::tuple{"corvanth_reasoning_tokens_total", "Output tokens spent on reasoning, as answers told them.",
                   &ModelSeries::reasoning_tokens},
        std::tuple{"corvanth_unpriced_requests_total", "Requests answered by a remote model without a price.",
                   &ModelSeries::unpriced}}) {
    // The family's header is written even when no model has a sample; only samples at zero are
    // left out.
    family(out, name, "counter", help);
    for (const auto& [model, s] : m.models) {
      // part is a pointer to a member and picks the counter of this family out of each series.
      if (s.*part != 0) sample(out, name, labels({{"gen_ai_request_model", model}}), s.*part);
    }
  }
  family(out, "corvanth_limit_refusals_total", "counter", "Requests refused by a limit of the caller's profile, by the limit.");
  for (const auto& [key, n] : m.limit_refusals) {
    sample(out, "corvanth_limit_refusals_total", labels({{"profile", key.first}, {"limit", key.second}}), n);
  }
  family(out, "corvanth_cost_usd_total", "counter", "What the priced answers cost, in USD, by the model asked for.");
  for (const auto& [model, s] : m.models) {
    if (s.cost_usd != 0) sample(out, "corvanth_cost_usd_total", labels({{"gen_ai_request_model", model}}), s.cost_usd);
  }
  family(out, "corvanth_local_savings_usd_total", "counter",
         "What the tokens the local server answered would have cost at the price of the model asked for, in USD.");
  sample(out, "corvanth_local_savings_usd_total", "", m.local_savings_usd);

  family(out, "corvanth_requests_total", "counter", "Finished requests by route, intent, dialect and status class.");
  for (std::size_t i = 0; i < m.requests.size(); ++i) {
    // Most combinations may not occur, so only cells that were hit become series.
    if (m.requests[i] == 0) continue;
    std::size_t k = i;
    // Undoes request_index() from the lowest digit up: 196 with two dialects gives status 1 and
    // leaves 39, then dialect 1 and leaves 19, then intent 9 and route 1. The division by the
    // number of dialects is sound because with no dialects there are no cells and the loop body
    // doesn't run.
    const std::size_t status = k % kStatusClasses;
    k /= kStatusClasses;
    const std::size_t dialect = k % dialects_.size();
    k /= dialects_.size();
    const std::size_t intent = k % kIntents;
    const std::size_t route = k / kIntents;
    // The last slot stands for a missing intent and must not be cast to an Intent.
    const std::string_view intent_text =
        intent == kIntents - 1 ? std::string_view("none") : routing::intent_name(static_cast<routing::Intent>(intent));
    sample(out, "corvanth_requests_total",
           labels({{"route", route_name(static_cast<RouteTaken>(route))},
                   {"intent", intent_text},
                   {"dialect", dialects_[dialect]},
                   {"status_class", kStatusClassNames[status]}}),
           m.requests[i]);
  }
  family(out, "corvanth_fallbacks_total", "counter", "Requests the local server failed that went to a remote upstream, by reason.");
  // None is left out, as it counts requests without a fallback. The reasons are written even at
  // zero, so their series exist from the first scrape.
  for (Fallback f : {Fallback::Unreachable, Fallback::LocalError, Fallback::ContextOverflow}) {
    sample(out, "corvanth_fallbacks_total", labels({{"reason", fallback_name(f)}}),
           m.fallbacks[static_cast<std::size_t>(f)]);
  }
  family(out, "corvanth_answered_fallbacks_total", "counter",
         "Requests a remote upstream answered (2xx) after the local server was meant to, by reason.");
  for (Fallback f : {Fallback::Unreachable, Fallback::LocalError, Fallback::ContextOverflow}) {
    sample(out, "corvanth_answered_fallbacks_total", labels({{"reason", fallback_name(f)}}),
           m.answered_fallbacks[static_cast<std::size_t>(f)]);
  }
  family(out, "corvanth_gateway_overhead_seconds", "histogram",
         "Time a request spent in the gateway itself: its total, less the waits on the upstream and the client.");
  histogram(out, "corvanth_gateway_overhead_seconds", "", m.overhead, kOverheadBounds);
  family(out, "corvanth_open_streams", "gauge", "Streamed answers being relayed now.");
  // Opens and closes are counted separately with relaxed atomics; a reading below zero is shown as
  // 0.
  sample(out, "corvanth_open_streams", "", std::max<std::int64_t>(open_streams_.load(std::memory_order_relaxed), 0));
  family(out, "corvanth_local_tokens_total", "counter", "Tokens the local server handled, kept off remote upstreams.");
  sample(out, "corvanth_local_tokens_total", labels({{"gen_ai_token_type", "input"}}), m.local_input_tokens);
  sample(out, "corvanth_local_tokens_total", labels({{"gen_ai_token_type", "output"}}), m.local_output_tokens);
  family(out, "corvanth_upstream_errors_total", "counter",
         "Upstream calls that failed or answered an error, by upstream and kind.");
  for (const auto& [name, counts] : m.failures) {
    for (std::size_t k = 0; k < kFailures; ++k) {
      if (counts[k] == 0) continue;
      sample(out, "corvanth_upstream_errors_total",
             labels({{"upstream", name}, {"kind", failure_name(static_cast<UpstreamFailure>(k))}}), counts[k]);
    }
  }
  family(out, "corvanth_request_log_last_id", "gauge", "The id of the newest request in the request log.");
  // Read after the shards were merged, so it can be ahead of the counters printed above.
  sample(out, "corvanth_request_log_last_id", "", last_id());
  family(out, "corvanth_config_generation", "gauge", "The configuration's generation: 1 at start-up, one more per reload.");
  sample(out, "corvanth_config_generation", "", load.generation);
  family(out, "corvanth_config_last_load_timestamp_seconds", "gauge", "When the configuration was last loaded.");
  // Turned into seconds with three decimals, which keeps the milliseconds: 1500 becomes 1.500.
  sample(out, "corvanth_config_last_load_timestamp_seconds", "",
         fmt::format("{:.3f}", static_cast<double>(load.loaded_unix_ms) / 1000.0));
  family(out, "corvanth_config_reload_failures_total", "counter", "Reloads refused for an invalid configuration.");
  sample(out, "corvanth_config_reload_failures_total", "", load.reload_failures);
  // Without shared limits these two families are absent, so a 0 for the first one means that Redis
  // doesn't answer, not that it isn't used.
  if (load.shared) {
    family(out, "corvanth_shared_state_up", "gauge", "Whether Redis, where the limits are counted, answers: 1 or 0.");
    sample(out, "corvanth_shared_state_up", "", load.shared_reachable ? 1 : 0);
    family(out, "corvanth_shared_state_unavailable_total", "counter",
           "Requests of limited profiles that met Redis away (counted in this process, or refused).");
    sample(out, "corvanth_shared_state_unavailable_total", "", load.shared_unavailable);
  }
  return out;
}

}  // namespace corvanth::server
