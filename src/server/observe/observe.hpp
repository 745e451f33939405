// server/observe/observe.hpp: what the gateway learns of each finished request: the
// request log (the newest entries, in memory) and the counters and
// histograms behind /metrics. Each worker thread records into its own
// shard; a shard's lock is contended only by the readers of /requests and
// /metrics, never by another request. Readers merge the shards.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_throttle.hpp"
#include "api/token_usage.hpp"
#include "config/config.hpp"
#include "routing/intent.hpp"
#include "routing/prices.hpp"

namespace corvanth::server {

enum class RouteTaken : std::uint8_t { None, Local, Remote, Bypass };
enum class Fallback : std::uint8_t { None, Unreachable, LocalError, ContextOverflow };
enum class Ending : std::uint8_t { Complete, Broken, ClientGone };
enum class UpstreamFailure : std::uint8_t { Connect, Timeout, Io, Status4xx, RateLimited, Status5xx, StreamBroken };

std::string_view route_name(RouteTaken r);          // "none", "local", "remote", "bypass"
std::string_view fallback_name(Fallback f);         // "none", "unreachable", "local_error", "context_overflow"
std::string_view ending_name(Ending e);             // "complete", "broken", "client_gone"
std::string_view failure_name(UpstreamFailure f);   // "connect", "timeout", "io", "http_4xx", ...

// One finished request. It holds no message text and no key.
// One call of a request whose upstream has a pool of keys or fallbacks.
struct AttemptRecord {
  std::string upstream;
  std::size_t key = 1;        // its position in the upstream's keys, from 1
  std::optional<int> status;  // none: no answer (connect failure, time limit, connection lost)
  std::uint64_t wait_ms = 0;  // waited before it
};

struct RequestRecord {
  std::uint64_t id = 0;      // given when recorded: 1, 2, ... in the order requests finish
  std::int64_t unix_ms = 0;  // when it finished (wall clock)
  std::string_view dialect;  // its label in the dialect registry ("chat", "messages", ...)
  bool http2 = false;
  std::string profile;  // the caller's profile; empty: none
  std::string model;    // as requested
  std::optional<routing::Intent> intent;
  float confidence = 0;
  RouteTaken route = RouteTaken::None;
  Fallback fallback = Fallback::None;
  std::string upstream;     // "local", an upstream's name, or "default" (server.upstream_url)
  std::string answered_by;  // the model the answering call was made for
  std::vector<AttemptRecord> attempts;  // empty: one call, to an upstream with no pool or fallbacks
  int status = 0;
  bool stream = false;
  Ending ending = Ending::Complete;
  std::uint64_t input_tokens = 0;   // all of it, cached included
  std::uint64_t output_tokens = 0;  // all of it, reasoning included
  // Of the input and of the output, as the answer told them; none: it did not.
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  bool tokens_estimated = false;  // the answer said none; input counted from the request's text
  std::optional<double> cost_usd;    // see routing::Spend
  bool unpriced = false;             // answered by a remote model without a price
  double local_savings_usd = 0;      // not in the request log
  std::uint64_t ttfb_us = 0;      // to the first byte of the answer's body
  std::uint64_t total_us = 0;
  std::uint64_t gateway_us = 0;   // total, less the waits on the upstream and on the client
  std::uint64_t bytes = 0;        // of the answer's body, as sent
  // A non-2xx answer's error: its code and message (at most 200 bytes,
  // valid UTF-8); empty code: none.
  std::string error_code;
  std::string error_message;
  std::string refused_by_limit;  // the profile's limit that refused it ("requests_per_minute"); empty: none

  // The answer's counts and their cost (counts it did not tell are 0 in the
  // totals, none in the parts).
  void take_tokens(const api::TokenUsage& tokens, const routing::Spend& spend) {
    input_tokens = tokens.input.value_or(0);
    output_tokens = tokens.output.value_or(0);
    cache_read_tokens = tokens.cache_read;
    cache_write_tokens = tokens.cache_write;
    reasoning_tokens = tokens.reasoning;
    tokens_estimated = false;
    cost_usd = spend.cost_usd;
    unpriced = spend.unpriced;
    local_savings_usd = spend.local_savings_usd;
  }
};

// Whether the request was answered: a 2xx status. The one rule of the
// status line, the dashboard's cards and its routing chart.
inline bool is_answered(const RequestRecord& r) { return r.status >= 200 && r.status < 300; }

// What an error answer says, in whatever shape: the error's code (`code`,
// else `type` or `status` under `error`; "http_<status>" when it names
// none) and its message (under `error`, or the text of a plain-text
// refusal), cut at 200 bytes on a character boundary, control characters
// as blanks, invalid UTF-8 replaced, and a quoted unexpected string's
// content (`string "…"`) left out: it may be the person's text.
struct ErrorSummary {
  std::string code;
  std::string message;
};
ErrorSummary summarize_error(int status, std::string_view body);
inline constexpr std::size_t kMaxErrorMessage = 200;

// A request's record while it is served, and the clock readings it is
// finished from.
struct Trace {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start{};  // when the request arrived (its body read)
  Clock::duration waited{};  // on the upstream, and on a streamed answer's client
  RequestRecord record;

  // Gives the record its times (the first byte now, unless set) and its
  // wall-clock time; it is then ready to be recorded.
  void finish();
};

// "2026-12-16T05:10:31.123Z".
std::string utc_time(std::int64_t unix_ms);
// Milliseconds since the epoch, now.
std::int64_t unix_ms_now();

// The configuration's generation (1 at start-up), when it was last loaded,
// and how many reloads failed.
struct LoadStatus {
  std::uint64_t generation = 1;
  std::int64_t loaded_unix_ms = 0;
  std::uint64_t reload_failures = 0;
  // Limits held in Redis: whether it answers, and the requests that met it
  // away.
  bool shared = false;
  bool shared_reachable = false;
  std::uint64_t shared_unavailable = 0;
};

// The request log's JSON entry for one record.
void write_record_json(std::string& out, const RequestRecord& r);

inline constexpr std::size_t kLogCapacity = 1000;
// Model names a shard labels its series with beyond the configured ones;
// further names share the label "(other)".
inline constexpr std::size_t kMaxExtraModelLabels = 32;

class Observer {
 public:
  // `dialects`: the labels a record's dialect is counted under in the
  // metrics (the registry's); a record of another is kept in the log only.
  // `models`: the configured model names, always their own label.
  explicit Observer(std::vector<std::string> dialects = {}, std::vector<std::string> models = {},
                    std::size_t capacity = kLogCapacity);
  // The model names a configuration names: the local model and every
  // upstream's.
  static std::vector<std::string> configured_models(const config::Config& config);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // The configured model names (after a reload).
  void label_models(std::vector<std::string> models);

  // Gives the record its id and keeps it; counts it in the metrics.
  void record(RequestRecord&& r);
  // An upstream call that failed or answered an error.
  void upstream_failed(std::string_view upstream, UpstreamFailure kind);
  void stream_opened() { open_streams_.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() { open_streams_.fetch_sub(1, std::memory_order_relaxed); }

  // The newest records, newest first, at most `limit`.
  std::vector<RequestRecord> recent(std::size_t limit) const;
  // Records with an id above `after`, oldest first: the oldest `limit`.
  std::vector<RequestRecord> since(std::uint64_t after, std::size_t limit) const;
  // This run's name (ids start over with each run of the process).
  const std::string& run() const { return run_; }
  // The id the last record was given (0: none yet).
  std::uint64_t last_id() const { return next_id_.load(std::memory_order_acquire); }

  // The Prometheus text exposition (version 0.0.4) of the metrics, with the
  // configuration's load status.
  std::string metrics_text(const LoadStatus& load = {}) const;

  // Where requests were answered (a 2xx status), counted from each record
  // as it is made; a refused or failed request counts in none.
  struct Totals {
    std::uint64_t local = 0;         // requests the local server answered
    std::uint64_t remote = 0;        // requests a remote upstream answered (bypass included)
    std::uint64_t fallbacks = 0;     // of those, the ones the local server was meant for
    std::uint64_t local_tokens = 0;  // input and output tokens of the local answers
  };
  Totals totals() const;

  // Live views (the request feed) end at their next look when closed: the
  // server is shutting down.
  void close_feeds() { closing_.store(true, std::memory_order_relaxed); }
  bool feeds_closed() const { return closing_.load(std::memory_order_relaxed); }
  // Live feeds open now (a shutdown gives them a moment to end cleanly).
  void feed_opened() { open_feeds_.fetch_add(1, std::memory_order_relaxed); }
  void feed_closed() { open_feeds_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t open_feeds() const { return open_feeds_.load(std::memory_order_relaxed); }

  // The lines that say why a request was refused or failed: repeats of one
  // reason are collapsed, per service.
  LogThrottle& error_lines() { return error_lines_; }

  struct Shard;

 private:
  Shard& shard();
  std::vector<RequestRecord> collect(std::uint64_t after) const;
  // Calls `f` on each shard, under its lock.
  template <class F>
  void each_shard(F&& f) const;

  const std::uint64_t instance_;
  const std::string run_;
  const std::vector<std::string> dialects_;
  std::atomic<std::shared_ptr<const std::set<std::string, std::less<>>>> models_;
  const std::size_t capacity_;
  std::atomic<std::uint64_t> next_id_{0};
  std::atomic<std::int64_t> open_streams_{0};
  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> open_feeds_{0};
  LogThrottle error_lines_;
  mutable std::mutex shards_mu_;  // guards the list, taken once per thread
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace corvanth::server
