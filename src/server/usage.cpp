/*
 * Counts calls, tokens and stream errors, remembers the rate-limit headers upstreams last sent,
 * and writes it all as one JSON object. The recording methods change one shared set of counters
 * under an exclusive lock, each adding to a side's totals, the model's entry or the profile's, as
 * its event requires. A stream is recorded in two steps, its start and later its tokens, while
 * other calls are recorded in one. Reporting first copies the counters under a shared lock; the
 * JSON is then built from the copy with no lock held. Two free functions pass the limit and retry
 * headers of an upstream's answer on to the client.
 */
#include "server/usage.hpp"

#include <fmt/format.h>

#include "api/json_text.hpp"
#include "common/quoted.hpp"
#include "common/url.hpp"

namespace corvanth::server {
namespace {

// Looks up by view first, so a key string is built only for a new entry. The reference stays valid
// while others are inserted, as std::map does not move its nodes.
template <class Map>
auto& entry(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

// Model names come from callers: past kMaxModels distinct names, further
// ones share one entry, so the table and /stats stay bounded.
ModelUsage& model_entry(std::map<std::string, ModelUsage, std::less<>>& map, std::string_view model) {
  // Known names are found before the bound is tested, so they keep their own entries when the
  // table is full. The shared entry comes on top: the map holds at most kMaxModels + 1.
  auto it = map.find(model);
  if (it != map.end()) return it->second;
  if (map.size() >= kMaxModels) return map[std::string(kOtherModels)];
  return map.emplace(std::string(model), ModelUsage{}).first->second;
}

// Serves models and profiles alike, which name these three counters the same.
template <class Usage>
void add_call(Usage& u, std::uint64_t p, std::uint64_t c) {
  u.requests += 1;
  u.input_tokens += p;
  u.output_tokens += c;
}

// Compact JSON with the members written in the order given (callers give them
// in ascending byte order).
class Json {
 public:
  // Keeps a reference: the string must outlive the writer, and callers may append to it directly
  // between two calls.
  explicit Json(std::string& out) : out_(out) {}
  Json& open() {
    out_.push_back('{');
    first_ = true;
    return *this;
  }
  Json& close() {
    out_.push_back('}');
    // One flag serves all depths: once an inner object closes, the object around it has at least
    // that member, so its next key needs a comma. Opening "a", writing "b" as 1, closing and
    // writing "c" as 2 gives "a":{"b":1},"c":2.
    first_ = false;
    return *this;
  }
  // Writes the comma, the name and the colon; the caller must supply the value next.
  Json& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    api::detail::append_string(out_, k);
    out_.push_back(':');
    return *this;
  }
  Json& num(std::string_view k, std::uint64_t v) {
    key(k);
    api::detail::append_u64(out_, v);
    return *this;
  }
  Json& str(std::string_view k, std::string_view v) {
    key(k);
    api::detail::append_string(out_, v);
    return *this;
  }
  Json& boolean(std::string_view k, bool v) {
    key(k);
    out_.append(v ? "true" : "false");
    return *this;
  }
  std::string& out() { return out_; }
  // For values appended straight to the string: the next key() then begins with a comma.
  void mark_written() { first_ = false; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void UsageStats::record_local_call(std::string_view model, const std::optional<std::string>& profile,
                                   std::uint64_t p, std::uint64_t c) {
  // One lock spans all the additions, so a snapshot cannot show the call in the totals but not
  // under its model. A call without a profile is missing from per_profile, whose sums can thus be
  // lower.
  std::unique_lock lock(mu_);
  c_.llm.requests += 1;
  c_.llm.input_tokens += p;
  c_.llm.output_tokens += c;
  add_call(model_entry(c_.per_model, model), p, c);
  if (profile) add_call(entry(c_.per_profile, *profile), p, c);
}

void UsageStats::record_remote_call(std::string_view model, const std::optional<std::string>& profile,
                                    std::uint64_t p, std::uint64_t c) {
  std::unique_lock lock(mu_);
  c_.remote.requests += 1;
  c_.remote.input_tokens += p;
  c_.remote.output_tokens += c;
  add_call(model_entry(c_.per_model, model), p, c);
  if (profile) add_call(entry(c_.per_profile, *profile), p, c);
}

void UsageStats::record_bypass_call(std::string_view model, const std::optional<std::string>& profile,
                                    std::uint64_t p, std::uint64_t c) {
  std::unique_lock lock(mu_);
  // A bypass call has its own request counter, but its tokens join those of ordinary remote calls.
  // Under its model and profile it counts as a normal request.
  c_.remote.bypass_requests += 1;
  c_.remote.input_tokens += p;
  c_.remote.output_tokens += c;
  add_call(model_entry(c_.per_model, model), p, c);
  if (profile) add_call(entry(c_.per_profile, *profile), p, c);
}

void UsageStats::record_stream_start(Side side, std::string_view model,
                                     const std::optional<std::string>& profile) {
  // Counts the start alone; tokens follow through record_stream_usage once they are known.
  std::unique_lock lock(mu_);
  (side == Side::Local ? c_.llm.stream_requests : c_.remote.stream_requests) += 1;
  model_entry(c_.per_model, model).stream_requests += 1;
  if (profile) entry(c_.per_profile, *profile).stream_requests += 1;
}

void UsageStats::record_stream_usage(Side side, std::string_view model,
                                     const std::optional<std::string>& profile, std::uint64_t p,
                                     std::uint64_t c) {
  std::unique_lock lock(mu_);
  // A side keeps stream tokens apart from those of other calls; models and profiles add them
  // together. A local call with 10 input tokens and a stream with 5 give the side 10 and 5, the
  // model 15.
  if (side == Side::Local) {
    c_.llm.stream_input_tokens += p;
    c_.llm.stream_output_tokens += c;
  } else {
    c_.remote.stream_input_tokens += p;
    c_.remote.stream_output_tokens += c;
  }
  // No request is added here: the stream was counted when it started.
  ModelUsage& m = model_entry(c_.per_model, model);
  m.input_tokens += p;
  m.output_tokens += c;
  if (profile) {
    ProfileUsage& u = entry(c_.per_profile, *profile);
    u.input_tokens += p;
    u.output_tokens += c;
  }
}

void UsageStats::record_stream_error() {
  std::unique_lock lock(mu_);
  c_.remote.stream_mid_errors += 1;
}

namespace {

bool is_rate_limit_header(const http::Header& h) {
  const std::string_view name = h.name;
  // Most names fail on their first two bytes.
  if (name.size() < 12 || (name[0] | 0x20) != 'x' || name[1] != '-') return false;
  // Both are prefixes: "x-ratelimit-remaining-tokens" passes by its first 12 bytes. A name of 12
  // to 14 bytes gives a shorter second piece, which cannot match. Values with other than visible
  // ASCII are dropped, so they reach neither the client nor the statistics.
  return (http::name_equals(name.substr(0, 12), "x-ratelimit-") ||
          http::name_equals(name.substr(0, 15), "x-request-limit")) &&
         is_visible_ascii(h.value);
}

}  // namespace

void add_rate_limit_headers(const std::vector<http::Header>& headers, std::vector<http::Header>& out) {
  for (const http::Header& h : headers) {
    if (!is_rate_limit_header(h)) continue;
    // Appends without looking for the same name in out. The copy is lower-cased, the upstream's
    // header is not touched.
    out.push_back(h);
    http::lower_name(out.back().name);
  }
}

void add_retry_after_headers(int status, const std::vector<http::Header>& headers, std::vector<http::Header>& out) {
  // A retry time is passed on with 429 and 500 to 599; with a 200 or 400 it is dropped.
  if (status != 429 && (status < 500 || status > 599)) return;
  for (const http::Header& h : headers) {
    if (!http::name_equals(h.name, "retry-after") && !http::name_equals(h.name, "retry-after-ms")) continue;
    if (!is_visible_ascii(h.value)) continue;
    out.push_back(h);
    http::lower_name(out.back().name);
  }
}

void UsageStats::record_rate_limits(std::string_view model, const std::vector<http::Header>& headers) {
  // Names are lower-cased before the lock is taken; a value already known
  // is overwritten in place, so a steady upstream costs no allocation.
  // (lower-cased name, value): the names keep their buffers between calls.
  thread_local std::vector<std::pair<std::string, std::string_view>> found;
  // Only the first n elements belong to this call. Those beyond are left from earlier calls, and
  // their value views may point to freed headers, so they must not be read.
  std::size_t n = 0;
  for (const http::Header& h : headers) {
    if (!is_rate_limit_header(h)) continue;
    if (found.size() <= n) found.emplace_back();
    found[n].first.assign(h.name);
    http::lower_name(found[n].first);
    found[n].second = h.value;
    ++n;
  }
  std::unique_lock lock(mu_);
  // The model gets an entry even when no header was found. A limit missing from this answer keeps
  // its last value; of two headers with one name, the later wins.
  ModelUsage& m = model_entry(c_.per_model, model);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [name, value] = found[i];
    if (auto it = m.rate_limits.find(std::string_view(name)); it != m.rate_limits.end()) {
      it->second.assign(value);
    } else {
      m.rate_limits.emplace(name, std::string(value));
    }
  }
}

UsageCounters UsageStats::snapshot() const {
  // Readers can copy at the same time and wait only for a writer. The copy is one consistent
  // state.
  std::shared_lock lock(mu_);
  return c_;
}

std::string stats_json(const config::Config& config, std::uint64_t requests_processed,
                       const UsageCounters& u) {
  std::string out;
  out.reserve(1024);
  // Members must stay in byte order when one is added: "local" comes before "local_llm", "remote"
  // before "requests_processed".
  Json j(out);
  j.open();
  j.boolean("image_pipeline_enabled", config.image_pipeline.enabled);
  j.key("llm").open()
      .num("input_tokens", u.llm.input_tokens)
      .num("output_tokens", u.llm.output_tokens)
      .num("requests", u.llm.requests)
      .num("stream_input_tokens", u.llm.stream_input_tokens)
      .num("stream_output_tokens", u.llm.stream_output_tokens)
      .num("stream_requests", u.llm.stream_requests)
      .num("total_tokens", u.llm.input_tokens + u.llm.output_tokens + u.llm.stream_input_tokens +
                               u.llm.stream_output_tokens)
      .close();
  j.key("local").open()
      .num("input_tokens_estimated", u.local.input_tokens_estimated)
      .num("requests", u.local.requests)
      .close();
  j.str("local_llm", redacted_url(config.llm.endpoint));
  j.key("per_model").open();
  // The map is already sorted by name, so the model keys come out in order too.
  for (const auto& [name, m] : u.per_model) {
    j.key(name).open().num("input_tokens", m.input_tokens).num("output_tokens", m.output_tokens);
    j.key("rate_limits").open();
    for (const auto& [h, v] : m.rate_limits) j.str(h, v);
    j.close();
    j.num("requests", m.requests)
        .num("stream_requests", m.stream_requests)
        .num("total_tokens", m.input_tokens + m.output_tokens)
        .close();
  }
  j.close();
  j.key("per_profile").open();
  for (const auto& [name, p] : u.per_profile) {
    j.key(name).open()
        .num("input_tokens", p.input_tokens)
        .num("output_tokens", p.output_tokens)
        .num("requests", p.requests)
        .num("stream_requests", p.stream_requests)
        .num("total_tokens", p.input_tokens + p.output_tokens)
        .close();
  }
  j.close();
  const auto& r = u.remote;
  // Bypass tokens are already within input_tokens and output_tokens, so they are not added again.
  // With 100 plain and 40 streamed input tokens, total_in is 140.
  const std::uint64_t total_in = r.input_tokens + r.stream_input_tokens;
  const std::uint64_t total_out = r.output_tokens + r.stream_output_tokens;
  j.key("remote").open()
      .num("bypass_requests", r.bypass_requests)
      .num("input_tokens", r.input_tokens)
      .num("output_tokens", r.output_tokens)
      .num("requests", r.requests)
      .num("stream_input_tokens", r.stream_input_tokens)
      .num("stream_mid_errors", r.stream_mid_errors)
      .num("stream_output_tokens", r.stream_output_tokens)
      .num("stream_requests", r.stream_requests)
      .num("total_input_tokens", total_in)
      .num("total_output_tokens", total_out)
      .num("total_tokens", total_in + total_out)
      .close();
  j.num("requests_processed", requests_processed);
  j.boolean("tool_execution_enabled", config.tool_execution.enabled);
  j.str("upstream", redacted_url(config.server.upstream_url));
  j.key("upstreams");
  // The writer knows objects only, so array brackets and the commas between elements are written
  // by hand.
  out.push_back('[');
  for (std::size_t i = 0; i < config.upstreams.size(); ++i) {
    const config::UpstreamConfig& up = config.upstreams[i];
    if (i != 0) out.push_back(',');
    // Tells whether a key is configured, not the key itself.
    j.open().boolean("has_api_key", up.api_key.has_value()).key("models");
    out.push_back('[');
    for (std::size_t k = 0; k < up.models.size(); ++k) {
      if (k != 0) out.push_back(',');
      api::detail::append_string(out, up.models[k]);
    }
    out.push_back(']');
    j.mark_written();
    j.str("name", up.name).str("url", redacted_url(up.url)).key("user_agent");
    if (up.user_agent) {
      api::detail::append_string(out, *up.user_agent);
    } else {
      // The member is written in either case, so readers find user_agent in each upstream.
      out.append("null");
    }
    j.mark_written();
    j.close();
  }
  out.push_back(']');
  j.mark_written();
  j.close();
  return out;
}

}  // namespace corvanth::server
