/*
 * Adds up requests, tokens, cost and rate-limit headers per model, per profile and per side, and
 * renders them as the /stats JSON. Each record_* method updates its related counters under one
 * exclusive lock, so snapshot(), which copies them under a shared lock, never sees half an update.
 * stats_json() works on such a copy and needs no lock. A whole call is counted in one step, while
 * a stream is counted when it starts and its tokens are added separately once they are known.
 */
#include "server/observe/usage.hpp"

#include <fmt/format.h>

#include "api/json/writer.hpp"
#include "common/quoted.hpp"
#include "common/url.hpp"
#include "server/observe/observe.hpp"

namespace corvanth::server {
namespace {

// Finds or creates an entry. The lookup takes the string_view as it is, so a std::string is built
// only the first time a name is seen. Unlike model_entry() it has no cap; it is used for profiles,
// whose names come from authentication against the configuration rather than from free text.
template <class Map>
auto& entry(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

// Model names come from callers: past kMaxModels distinct names, further
// ones share one entry, so the table and /stats stay bounded.
ModelUsage& model_entry(std::map<std::string, ModelUsage, std::less<>>& map, std::string_view model) {
  // The lookup comes before the size check so that a model already in the table keeps its own
  // entry once the table is full.
  auto it = map.find(model);
  if (it != map.end()) return it->second;
  // The shared entry is added on top of the cap, so the map can reach kMaxModels + 1 entries. From
  // then on, each new name lands in it.
  if (map.size() >= kMaxModels) return map[std::string(kOtherModels)];
  return map.emplace(std::string(model), ModelUsage{}).first->second;
}

}  // namespace

// Takes no lock of its own: callers hold the exclusive lock on the totals they pass through here.
// An answer without a price adds 0 to the cost, and unpriced_requests is what shows that the sum
// is incomplete.
void TokenTotals::add(const api::TokenUsage& tokens, const routing::Spend& spend) {
  input_tokens += tokens.input.value_or(0);
  output_tokens += tokens.output.value_or(0);
  cache_read_tokens += tokens.cache_read.value_or(0);
  cache_write_tokens += tokens.cache_write.value_or(0);
  reasoning_tokens += tokens.reasoning.value_or(0);
  cost_usd += spend.cost_usd.value_or(0);
  unpriced_requests += spend.unpriced ? 1 : 0;
}

// Counts a whole call three times over: for its side, for the model that answered and, when the
// caller has one, for its profile. These are views of the same call, so they must not be added
// together.
void UsageStats::record_call(Call call, std::string_view model, const std::optional<std::string>& profile,
                             const api::TokenUsage& tokens, const routing::Spend& spend) {
  const std::uint64_t p = tokens.input.value_or(0), c = tokens.output.value_or(0);
  std::unique_lock lock(mu_);
  if (call == Call::Local) {
    c_.llm.requests += 1;
    c_.llm.input_tokens += p;
    c_.llm.output_tokens += c;
  } else {
    (call == Call::Remote ? c_.remote.requests : c_.remote.bypass_requests) += 1;
    // Bypassed calls share the remote token sums although their requests are counted apart, so
    // remote tokens divided by `requests` alone would overstate the average.
    c_.remote.input_tokens += p;
    c_.remote.output_tokens += c;
  }
  c_.local_savings_usd += spend.local_savings_usd;
  ModelUsage& m = model_entry(c_.per_model, model);
  m.requests += 1;
  m.add(tokens, spend);
  if (profile) {
    ProfileUsage& u = entry(c_.per_profile, *profile);
    u.requests += 1;
    u.add(tokens, spend);
  }
}

// Counts the request only; tokens follow through record_stream_usage(). A stream that ends without
// reporting usage is thus still counted.
void UsageStats::record_stream_start(Side side, std::string_view model,
                                     const std::optional<std::string>& profile) {
  std::unique_lock lock(mu_);
  (side == Side::Local ? c_.llm.stream_requests : c_.remote.stream_requests) += 1;
  model_entry(c_.per_model, model).stream_requests += 1;
  if (profile) entry(c_.per_profile, *profile).stream_requests += 1;
}

// Adds no request, since record_stream_start() already did. The two may name different sides: when
// a local stream falls back, respond_stream() has counted its start as local, while the tokens are
// recorded under the remote upstream that answered.
void UsageStats::record_stream_usage(Side side, std::string_view model, const std::optional<std::string>& profile,
                                     const api::TokenUsage& tokens, const routing::Spend& spend) {
  const std::uint64_t p = tokens.input.value_or(0), c = tokens.output.value_or(0);
  std::unique_lock lock(mu_);
  if (side == Side::Local) {
    c_.llm.stream_input_tokens += p;
    c_.llm.stream_output_tokens += c;
  } else {
    c_.remote.stream_input_tokens += p;
    c_.remote.stream_output_tokens += c;
  }
  c_.local_savings_usd += spend.local_savings_usd;
  model_entry(c_.per_model, model).add(tokens, spend);
  if (profile) entry(c_.per_profile, *profile).add(tokens, spend);
}

void UsageStats::record_stream_error() {
  std::unique_lock lock(mu_);
  c_.remote.stream_mid_errors += 1;
}

void UsageStats::record_rate_limits(std::string_view model, std::span<const http::Header> headers) {
  // A value already known is overwritten in place, so a steady upstream
  // costs no allocation.
  std::unique_lock lock(mu_);
  // Creates the model's entry if this is the first record of it. Headers missing from this answer
  // keep their earlier value, so the map shows the last value seen of each name, not necessarily
  // values from one answer.
  ModelUsage& m = model_entry(c_.per_model, model);
  for (const auto& [name, value] : headers) {
    if (auto it = m.rate_limits.find(std::string_view(name)); it != m.rate_limits.end()) {
      it->second.assign(value);
    } else {
      m.rate_limits.emplace(name, std::string(value));
    }
  }
}

// The copy is complete before the lock is released, because the return value is built before
// locals are destroyed. Its cost grows with the number of models and profiles, and writers wait
// meanwhile.
UsageCounters UsageStats::snapshot() const {
  std::shared_lock lock(mu_);
  return c_;
}

namespace {

// An entry's members that sort before `output_tokens`.
void write_totals_head(api::JsonWriter& j, const TokenTotals& t) {
  j.member_u64("cache_read_tokens", t.cache_read_tokens).member_u64("cache_write_tokens", t.cache_write_tokens);
  j.key("cost_usd").f64(t.cost_usd).member_u64("input_tokens", t.input_tokens);
}

}  // namespace

// The writes below must stay in their present order, since nothing sorts them: a new member has to
// be inserted at its alphabetical place. Strings passed to raw() are JSON already rendered by the
// caller and go in unchanged.
std::string stats_json(const config::Config& config, std::uint64_t requests_processed,
                       const UsageCounters& u, const LoadStatus& load,
                       const std::map<std::string, LimitsReport, std::less<>>& limits,
                       const std::map<std::string, std::string, std::less<>>& health) {
  // Members in ascending byte order.
  std::string out;
  out.reserve(1024);
  api::JsonWriter j(out);
  j.begin_object();
  j.key("config").begin_object().member_u64("generation", load.generation);
  j.member("loaded_at", utc_time(load.loaded_unix_ms)).member_u64("reload_failures", load.reload_failures);
  j.end_object();
  j.member_bool("image_pipeline_enabled", config.image_pipeline.enabled);
  j.key("llm").begin_object()
      .member_u64("input_tokens", u.llm.input_tokens)
      .member_u64("output_tokens", u.llm.output_tokens)
      .member_u64("requests", u.llm.requests)
      .member_u64("stream_input_tokens", u.llm.stream_input_tokens)
      .member_u64("stream_output_tokens", u.llm.stream_output_tokens)
      .member_u64("stream_requests", u.llm.stream_requests)
      .member_u64("total_tokens", u.llm.input_tokens + u.llm.output_tokens + u.llm.stream_input_tokens +
                                      u.llm.stream_output_tokens)
      .end_object();
  j.key("local").begin_object()
      .member_u64("input_tokens_estimated", u.local.input_tokens_estimated)
      .member_u64("requests", u.local.requests)
      .end_object();
  j.member("local_llm", redacted_url(config.llm.endpoint));
  j.key("local_savings_usd").f64(u.local_savings_usd);
  j.key("per_model").begin_object();
  for (const auto& [name, m] : u.per_model) {
    j.key(name).begin_object();
    write_totals_head(j, m);
    j.member_u64("output_tokens", m.output_tokens);
    j.key("rate_limits").begin_object();
    for (const auto& [h, v] : m.rate_limits) j.member(h, v);
    j.end_object();
    // Model totals need no separate stream sums, because whole and streamed answers both go
    // through TokenTotals::add(). Cache and reasoning counts are left out of total_tokens since
    // input and output already include them: 100 input with 80 cached and 20 output make 120.
    j.member_u64("reasoning_tokens", m.reasoning_tokens)
        .member_u64("requests", m.requests)
        .member_u64("stream_requests", m.stream_requests)
        .member_u64("total_tokens", m.input_tokens + m.output_tokens)
        .member_u64("unpriced_requests", m.unpriced_requests)
        .end_object();
  }
  j.end_object();
  j.key("per_profile").begin_object();
  // Every profile with requests, and every limited one.
  std::map<std::string_view, const ProfileUsage*> profiles;
  for (const auto& [name, p] : u.per_profile) profiles[name] = &p;
  // try_emplace leaves a profile that already has usage alone; only a limited profile without any
  // gets the null pointer, and is then shown with zeros from kNone. The keys are views into `u`
  // and `limits`, which both outlive this map.
  for (const auto& [name, r] : limits) profiles.try_emplace(name, nullptr);
  static const ProfileUsage kNone;
  for (const auto& [name, used] : profiles) {
    const ProfileUsage& p = used != nullptr ? *used : kNone;
    const auto report = limits.find(name);
    j.key(name).begin_object();
    // The budget key goes first because both of its possible names sort before cache_read_tokens.
    if (report != limits.end() && !report->second.budget_key.empty()) {
      j.key(report->second.budget_key).raw(report->second.budget_spent);
    }
    write_totals_head(j, p);
    if (report != limits.end()) j.key("limits").raw(report->second.limits);
    j.member_u64("output_tokens", p.output_tokens)
        .member_u64("reasoning_tokens", p.reasoning_tokens)
        .member_u64("requests", p.requests)
        .member_u64("stream_requests", p.stream_requests)
        .member_u64("total_tokens", p.input_tokens + p.output_tokens)
        .member_u64("unpriced_requests", p.unpriced_requests)
        .end_object();
  }
  j.end_object();
  const auto& r = u.remote;
  // Whole and streamed tokens are kept apart in the counters, so they are joined here: 10 whole
  // and 5 streamed input tokens give a total_input_tokens of 15.
  const std::uint64_t total_in = r.input_tokens + r.stream_input_tokens;
  const std::uint64_t total_out = r.output_tokens + r.stream_output_tokens;
  j.key("remote").begin_object()
      .member_u64("bypass_requests", r.bypass_requests)
      .member_u64("input_tokens", r.input_tokens)
      .member_u64("output_tokens", r.output_tokens)
      .member_u64("requests", r.requests)
      .member_u64("stream_input_tokens", r.stream_input_tokens)
      .member_u64("stream_mid_errors", r.stream_mid_errors)
      .member_u64("stream_output_tokens", r.stream_output_tokens)
      .member_u64("stream_requests", r.stream_requests)
      .member_u64("total_input_tokens", total_in)
      .member_u64("total_output_tokens", total_out)
      .member_u64("total_tokens", total_in + total_out)
      .end_object();
  j.member_u64("requests_processed", requests_processed);
  // Where the profiles' limits are counted, and with Redis whether it
  // answers (the dashboard's banner when not).
  j.key("state").begin_object().member("backend", config.state.backend);
  // Without a shared store these members are left out altogether, so a reader must not take a
  // missing `reachable` for false.
  if (load.shared) {
    j.member("on_unavailable", config.state.on_unavailable).member_bool("reachable", load.shared_reachable);
    j.member_u64("unavailable_requests", load.shared_unavailable);
  }
  j.end_object();
  j.member_bool("tool_execution_enabled", config.tool_execution.enabled);
  j.member("upstream", redacted_url(config.server.upstream_url));
  j.key("upstreams").begin_array();
  for (const config::UpstreamConfig& up : config.upstreams) {
    // Tells only whether a key is configured, singly or as a pool; the keys themselves are not
    // written.
    j.begin_object().member_bool("has_api_key", up.api_key.has_value() || !up.api_keys.empty());
    // Upstreams without an entry in `health` have no such member, rather than a null one.
    if (auto h = health.find(up.name); h != health.end()) j.key("health").raw(h->second);
    j.key("models").begin_array();
    for (const std::string& m : up.models) j.string(m);
    j.end_array();
    j.member("name", up.name).member("url", redacted_url(up.url)).key("user_agent");
    if (up.user_agent) {
      j.string(*up.user_agent);
    } else {
      j.null();
    }
    j.end_object();
  }
  j.end_array();
  j.end_object();
  return out;
}

}  // namespace corvanth::server
