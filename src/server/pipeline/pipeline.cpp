#include "server/pipeline/pipeline.hpp"

#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/chat/stream.hpp"
#include "api/json/read.hpp"
#include "common/log.hpp"
#include "common/quoted.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "http/client/client.hpp"
#include "routing/retry.hpp"
#include "routing/route.hpp"
#include "routing/upstream.hpp"
#include "server/observe/observe.hpp"
#include "server/observe/usage.hpp"
#include "server/pipeline/probe.hpp"
#include "server/dialect/relayed_headers.hpp"
#include "server/pipeline/stream_relay.hpp"

namespace corvanth::server {
namespace asio = boost::asio;
using routing::ProxyError;
using Route = routing::RouteDecision::Kind;

namespace {

using Clock = std::chrono::steady_clock;
using Answer = Result<http::Response, ProxyError>;

float seconds_since(Clock::time_point start) {
  return std::chrono::duration<float>(Clock::now() - start).count();
}

// The token counts of a chat completion's body.
api::TokenUsage usage_of(std::string_view body) {
  auto u = api::read_answer_usage(body);
  if (!u) return {};
  return *u;
}

// An INFO line of every request, its format compiled: the same bytes as
// log::info, for less work on the request's way.
template <class Format, class... Args>
void request_line(const Format& format, const Args&... args) {
  if (!log::enabled(log::Level::Info, log::kServer)) return;
  try {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), format, args...);
    log::write_message(log::Level::Info, log::kServer, std::string_view(line.data(), line.size()));
  } catch (...) {
    // Out of memory while formatting: the line is lost, the request goes on.
  }
}

// What the upstream calls of one request share. The steps of a request
// take it by reference, one at a time; it lives in the request's coroutine.
struct Exchange {
  std::shared_ptr<const AppState> state;
  const Dialect* dialect = nullptr;
  ReadRequest read;                    // as the dialect read it (a stream also asks for usage)
  std::string raw_body;                // the client's body, for a native upstream
  bool loss_said = false;              // the translation's loss was said
  std::vector<http::Header> headers;   // the client's; `authorization` and `caller_key` point into them or read.url_key
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> caller_key;
  std::optional<std::string> profile;
  std::shared_ptr<http::Departure> gone;
  bool stream = false;
  bool explicit_local = false;
  Clock::time_point stream_start;  // a stream's legs count their time from its start
  Trace trace;                     // what the request log learns as it goes
  bool local_unreachable = false;  // the local call could not connect
  // How the last call failed without an answer: whether another key or
  // upstream may be tried (it was never carried out) or not.
  enum class Failure : std::uint8_t { None, Connect, Other, ClientGone };
  Failure failure = Failure::None;
  std::string refused_at;          // "upstream=NAME, url=URL" of an upstream that answered 4xx or 5xx
  // A limited profile's hold on its limits (a stream's relay takes the
  // lease) and what it is told of its rates on every answer; none for a
  // caller without limits.
  struct Limits {
    LimitLease lease;
    LimitHeaders headers;
    // Held in Redis: the limits and the ask still to be checked there, and
    // the refusal when they do not hold.
    const config::ProfileLimits* shared = nullptr;
    LimitAsk ask;
    std::optional<ProxyError> refusal;
  };
  std::unique_ptr<Limits> limits;

  const config::Config& config() const { return state->config; }
  const api::ChatCompletionRequest& request() const { return read.request; }
  const std::string& model() const { return read.request.model; }
  // What an answer to the upstream's `response` answers.
  Asked asked(const http::ClientResponse& response) const {
    Asked a = asked();
    const int status = response.status();
    if (status == 429 || status >= 500) a.retry_after = visible_header(response.headers(), "retry-after");
    return a;
  }
  Asked asked() const { return Asked{read, static_cast<std::size_t>(config().server.max_translated_stream_bytes)}; }
};

// The calls a request can make. Each leg has its own log lines and error
// texts; the route decides which legs run and in which order.
enum class Leg {
  Local,             // the local server
  Remote,            // the remote upstream, measured
  Bypass,            // the remote upstream, asked for by the client; not measured
  Fallback,          // a stream's remote call after its local call failed
  OverflowFallback,  // a stream's remote call after the local context overflowed
};

bool is_local(Leg leg) { return leg == Leg::Local; }

struct Built {
  http::ClientRequest call;
  routing::UpstreamTarget target;  // remote legs
  routing::AuthSource source = routing::AuthSource::None;
  bool native = false;  // the client's body as it came, to an upstream that speaks its dialect
  // Set: the call cannot be made, and the request is refused with this.
  std::optional<ProxyError> refusal;
};

void say_translation_loss(Exchange& x) {
  if (x.read.translation_loss.empty() || x.loss_said) return;
  x.loss_said = true;
  log::warn(log::kServer, "Translating (model={}): {}", x.model(), x.read.translation_loss);
}

// The kinds of upstream that can answer the request: its dialect's own,
// which takes it as it came, and those its dialect translates for, unless
// something in it cannot be translated.
routing::KindSet kinds_that_take(const Exchange& x) {
  routing::KindSet out;
  const std::optional<routing::UpstreamApi> native_api = x.dialect->native_api();
  for (std::size_t i = 0; i < config::kUpstreamApis.size(); ++i) {
    const routing::UpstreamKind& kind = routing::upstream_kind(static_cast<routing::UpstreamApi>(i));
    const bool native = kind.passthrough && native_api == kind.api;
    if (native || (x.read.untranslatable.empty() && x.dialect->translates_for(kind))) out = out.with(kind.api);
  }
  return out;
}

// Why the upstream chosen for the request cannot answer it.
std::string cannot_take(const Exchange& x, const routing::UpstreamTarget& target) {
  if (routing::lists_model(x.config(), target, x.model())) {
    return fmt::format("The model '{}' is served by an upstream with api '{}', which cannot take a {}", x.model(),
                       target.api, x.dialect->name());
  }
  for (const config::ApiKeyProfile& p : x.config().api_key_profiles) {
    if (!x.profile || p.name != *x.profile) continue;
    return fmt::format("The model '{}' is listed by no upstream, and no upstream of profile '{}' (chain: {}) can take a {}",
                       x.model(), p.name, fmt::join(p.chain, ", "), x.dialect->name());
  }
  return fmt::format("The model '{}' is listed by no upstream, and the upstream it goes to ('{}', api '{}') cannot take a {}",
                     x.model(), target.name, target.api, x.dialect->name());
}

// The one builder of upstream calls. The local server gets the local model,
// the messages `local_messages` names (all when null) and developer messages
// as system. A remote upstream that speaks the client's dialect gets the
// client's body as it came; any other gets the request in chat completions.
// `target`: this upstream instead of the one the request resolves to.
Built build_call(Exchange& x, Leg leg, const std::vector<std::size_t>* local_messages = nullptr,
                 const routing::UpstreamTarget* target = nullptr) {
  const config::Config& config = x.config();
  Built b;
  http::ClientRequest& call = b.call;
  call.headers.push_back({"content-type", "application/json"});
  if (is_local(leg)) {
    if (!x.read.untranslatable.empty()) {
      b.refusal = ProxyError::message(ProxyError::Kind::InvalidRequest, x.read.untranslatable);
      return b;
    }
    say_translation_loss(x);
    call.url = config.llm.endpoint;
    call.body = api::write_chat_request(x.request(), {.model = config.llm.model,
                                                    .messages = local_messages,
                                                    .roles = api::RoleNames::SystemForDeveloper,
                                                    .custom_tools_as_functions = true});
  } else {
    const std::optional<routing::UpstreamApi> native_api = x.dialect->native_api();
    if (target != nullptr) {
      b.target = *target;
    } else {
      b.target = routing::resolve_upstream(config, x.model(), x.caller_key, x.dialect->preferred_api(), kinds_that_take(x));
    }
    const routing::UpstreamKind& kind = routing::upstream_kind(b.target.kind);
    b.native = kind.passthrough && native_api == b.target.kind;
    call.credentials = std::span<const std::string_view>(&kind.key_header, 1);
    if (b.native) {
      call.url = x.read.native_target.empty() ? append_to_path(b.target.url, x.dialect->native_path())
                                         : append_to_url(b.target.url, x.read.native_target);
      x.dialect->native_headers(x.headers, b.target, x.caller_key, call.headers);
      b.source = b.target.api_key ? routing::AuthSource::UpstreamConfig : routing::AuthSource::ClientPassthrough;
      call.body = x.raw_body;
    } else if (!x.read.untranslatable.empty()) {
      b.refusal = ProxyError::message(ProxyError::Kind::InvalidRequest, x.read.untranslatable);
      return b;
    } else if (!x.dialect->translates_for(kind)) {
      b.refusal = ProxyError::message(ProxyError::Kind::InvalidRequest, cannot_take(x, b.target));
      return b;
    } else {
      say_translation_loss(x);
      const routing::UpstreamAuth auth = routing::upstream_auth(b.target, x.authorization);
      b.source = auth.source;
      call.url = routing::chat_completions_url(b.target);
      if (auth.authorization) call.headers.push_back({"authorization", *auth.authorization});
      if (b.target.user_agent) call.headers.push_back({"user-agent", *b.target.user_agent});
      api::Rewrite rewrite;
      rewrite.custom_tools_as_functions = !kind.custom_tools;
      call.body = api::write_chat_request(x.request(), rewrite);
    }
  }
  call.departure = x.gone;
  return b;
}

// What one leg brought back: the answer's head, and its body when whole.
struct Sent {
  std::unique_ptr<http::ClientResponse> response;
  std::string body;
  bool native = false;
  PoolHold hold;  // a pooled key's place in flight, until the answer ends
};

std::string send_failure_text(Exchange& x, Leg leg) {
  switch (leg) {
    case Leg::Local: return x.stream ? "Local LLM unavailable: " : "Failed to call local LLM: ";
    case Leg::Remote:
    case Leg::Bypass: return "Failed to call upstream: ";
    case Leg::Fallback: return "Fallback to remote stream failed: ";
    case Leg::OverflowFallback: return "Fallback to remote failed: ";
  }
  return {};
}

void log_send_failure(Exchange& x, Leg leg, const http::ClientError& e, Clock::time_point start) {
  if (leg == Leg::Bypass || leg == Leg::Fallback || leg == Leg::OverflowFallback) return;
  const std::string_view model = is_local(leg) && !x.stream ? x.config().llm.model : x.model();
  if (e.client_gone()) {
    const std::string_view call = is_local(leg) ? (x.stream ? "local stream call" : "local call")
                                                : (x.stream ? "stream call" : "upstream call");
    log::debug(log::kServer, "Client went away (model={}): {} ended", model, call);
    return;
  }
  const float elapsed = seconds_since(start);
  if (is_local(leg) && !x.stream) {
    log::error(log::kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
               elapsed, e.connect(), e.timeout(), e.with_causes());
  } else if (is_local(leg)) {
    log::error(log::kServer, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} \xe2\x80\x94 {}",
               model, elapsed, e.connect(), e.timeout(), e.with_causes(),
               x.explicit_local ? "explicit local request, not falling back" : "falling back to remote");
  } else if (!x.stream) {
    log::error(log::kServer,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
               model, elapsed, request_text_size(x.request()), e.connect(), e.timeout(), e.with_causes());
  } else {
    // The client asks for no content coding, so nothing is ever decoded:
    // `decode=` stays for those who read the line by its fields.
    log::error(log::kServer,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode=false): {} | debug: {}",
               model, elapsed, request_text_size(x.request()), e.connect(), e.timeout(), e.body,
               e.with_causes(), e.detail);
  }
}

// Counts the time since `since` as spent waiting on the upstream.
void waited_since(Exchange& x, Clock::time_point since) { x.trace.waited += Clock::now() - since; }

// The whole body of an upstream's answer, its wait counted; empty when it
// cannot be read.
asio::awaitable<std::string> read_waited(Exchange& x, http::ClientResponse& response) {
  const Clock::time_point since = Clock::now();
  auto read = co_await response.read_all();
  waited_since(x, since);
  co_return read ? std::move(*read) : std::string();
}

// The attempt step of every leg: sends the call and, for a whole answer,
// reads its body. A failure is logged as its leg says and returned; whether
// to fall back is the caller's, and only ever before anything reached the
// client.
asio::awaitable<Result<Sent, ProxyError>> attempt(Exchange& x, Leg leg, Built built) {
  const Clock::time_point start = x.stream ? x.stream_start : Clock::now();
  const std::string probe_url = !is_local(leg) && x.stream ? built.target.url : std::string();
  const bool native = built.native;
  RequestRecord& rec = x.trace.record;
  x.refused_at.clear();  // an earlier leg's answer is not this one's
  x.failure = Exchange::Failure::None;
  rec.route = is_local(leg) ? RouteTaken::Local : leg == Leg::Bypass ? RouteTaken::Bypass : RouteTaken::Remote;
  rec.upstream = is_local(leg) ? std::string("local") : built.target.name;
  rec.answered_by = is_local(leg) ? x.config().llm.model : x.model();
  if (built.refusal) co_return fail(std::move(*built.refusal));  // logged with the answer
  Clock::time_point asked = Clock::now();
  auto sent = co_await x.state->client->send(std::move(built.call));
  waited_since(x, asked);
  if (!sent) {
    log_send_failure(x, leg, sent.error(), start);
    const http::ClientError& e = sent.error();
    x.failure = e.client_gone() ? Exchange::Failure::ClientGone
                : e.connect()   ? Exchange::Failure::Connect
                                : Exchange::Failure::Other;
    if (!e.client_gone()) {
      x.state->observer->upstream_failed(
          rec.upstream, e.connect() ? UpstreamFailure::Connect : e.timeout() ? UpstreamFailure::Timeout : UpstreamFailure::Io);
      if (is_local(leg) && e.connect()) x.local_unreachable = true;
    }
    if (leg == Leg::Remote && x.stream && !sent.error().client_gone()) {
      start_probe(co_await asio::this_coro::executor, probe_address(probe_url));
    }
    // The cause goes to the client too ("-> Connection refused"): it names
    // no key and no header value.
    co_return fail(ProxyError::upstream(send_failure_text(x, leg) + sent.error().with_causes()));
  }
  Sent out{std::move(*sent), {}, native, {}};
  if (const int status = out.response->status(); status >= 400) {
    x.refused_at = fmt::format("upstream={}, url={}", rec.upstream, redacted_url(before_query(out.response->url())));
    x.state->observer->upstream_failed(rec.upstream, status == 429  ? UpstreamFailure::RateLimited
                                                     : status >= 500 ? UpstreamFailure::Status5xx
                                                                     : UpstreamFailure::Status4xx);
  }
  if (x.stream) co_return out;
  asked = Clock::now();
  auto body = co_await out.response->read_all();
  waited_since(x, asked);
  if (!body) {
    const http::ClientError& e = body.error();
    x.failure = e.client_gone() ? Exchange::Failure::ClientGone : Exchange::Failure::Other;
    if (!e.client_gone()) x.state->observer->upstream_failed(rec.upstream, UpstreamFailure::Io);
    if (is_local(leg)) {
      if (!e.client_gone()) {
        log::error(log::kServer, "Local LLM read failed (model={} elapsed={:.1f}s): {}", x.config().llm.model,
                   seconds_since(start), e.with_causes());
      }
      co_return fail(ProxyError::upstream("Failed to read local LLM response: " + e.with_causes()));
    }
    if (e.client_gone()) {
      log::debug(log::kServer, "Client went away (model={}): upstream call ended", x.model());
    } else {
      log::error(log::kServer, "Non-stream read failed (model={} elapsed={:.1f}s status={}): {}", x.model(),
                 seconds_since(start), out.response->status(), e.with_causes());
    }
    co_return fail(ProxyError::upstream("Failed to read upstream response: " + e.with_causes()));
  }
  out.body = std::move(*body);
  co_return out;
}

// ---- pools of keys and fallback upstreams

// A number in [0, 1) for a retry's jitter, from this worker's own source.
double jitter_unit() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

// The upstreams a pooled call may go to, in order: `first`, then its
// fallbacks (each once) that can take the request.
std::vector<std::size_t> pooled_order(const Exchange& x, const UpstreamPools& pools, std::size_t first) {
  std::vector<std::size_t> order{first};
  const routing::KindSet can_take = kinds_that_take(x);
  for (const std::string& name : pools.upstream(first).fallback) {
    const std::optional<std::size_t> u = pools.find(name);
    if (!u || std::find(order.begin(), order.end(), *u) != order.end()) continue;
    const routing::UpstreamKind* kind = routing::find_upstream_kind(pools.upstream(*u).api);
    if (kind == nullptr || !can_take.has(kind->api)) continue;
    order.push_back(*u);
  }
  return order;
}

// The first of `order` (from `at` on) that is not skipped and has a key
// ready; sets `at` to it. `back_at`: when the first resting key this
// request could still use is back.
struct PoolChoice {
  std::size_t upstream = 0;
  std::size_t key = 0;
};
std::optional<PoolChoice> choose(UpstreamPools& pools, const std::vector<std::size_t>& order, std::size_t& at,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& tried, bool skip_breaking,
                                 std::optional<UpstreamPools::Clock::time_point>& back_at) {
  const auto now = UpstreamPools::Clock::now();
  for (; at < order.size(); ++at) {
    const std::size_t u = order[at];
    if (skip_breaking && pools.breaking(u, now)) continue;
    const UpstreamPools::Pick p = pools.pick(u, tried, now);
    if (p.key) return PoolChoice{u, *p.key};
    if (p.back_at && (!back_at || *p.back_at < *back_at)) back_at = p.back_at;
  }
  return std::nullopt;
}

// A call to an upstream with a pool of keys or fallbacks: tried on its
// keys, then on its fallbacks, until one answers with other than a 429 or a
// 5xx, at most server.max_attempts calls, and never past
// server.upstream_timeout_secs from the first. Only calls that were never
// carried out (no connection) or were answered 429, 500, 502, 503, 504 or
// 529 are tried again; nothing has gone to the client yet. A rotation after
// a 429 goes at once; any other retry waits a jittered backoff first.
asio::awaitable<Result<Sent, ProxyError>> pooled_call(Exchange& x, Leg leg, UpstreamPools& pools, std::size_t first) {
  const config::Config& config = x.config();
  const std::vector<std::size_t> order = pooled_order(x, pools, first);
  const auto now = UpstreamPools::Clock::now();
  // An upstream that keeps failing is skipped while another can answer.
  const bool skip_breaking =
      std::any_of(order.begin(), order.end(), [&](std::size_t u) { return !pools.breaking(u, now); });
  const auto deadline = now + std::chrono::seconds(std::min<std::uint64_t>(config.server.upstream_timeout_secs, 86'400));
  std::vector<std::pair<std::size_t, std::size_t>> tried;
  std::optional<Result<Sent, ProxyError>> last;
  std::optional<UpstreamPools::Clock::time_point> back_at;
  std::size_t at = 0, backoffs = 0;
  bool wait_first = false;
  const auto ex = co_await asio::this_coro::executor;
  while (tried.size() < config.server.max_attempts) {
    const std::optional<PoolChoice> next = choose(pools, order, at, tried, skip_breaking, back_at);
    if (!next) break;
    PoolHold hold(&pools, next->upstream, next->key);
    routing::Millis waited{0};
    if (wait_first) {
      waited = routing::backoff(++backoffs, jitter_unit());
      if (UpstreamPools::Clock::now() + waited >= deadline) break;
      asio::steady_timer timer(ex, waited);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (x.gone->gone()) break;
    }
    if (!tried.empty()) pools.retried(next->upstream);
    tried.emplace_back(next->upstream, next->key);
    const config::UpstreamConfig& upstream = pools.upstream(next->upstream);
    routing::UpstreamTarget target = routing::upstream_target(upstream);
    if (const std::string* secret = pools.secret(next->upstream, next->key)) target.api_key = *secret;
    Result<Sent, ProxyError> sent = co_await attempt(x, leg, build_call(x, leg, nullptr, &target));
    const auto ended = UpstreamPools::Clock::now();
    const std::optional<int> status =
        sent ? std::optional<int>(sent->response->status()) : std::nullopt;
    x.trace.record.attempts.push_back(
        AttemptRecord{upstream.name, next->key + 1, status, static_cast<std::uint64_t>(waited.count())});
    if (!sent) {
      if (x.failure == Exchange::Failure::ClientGone || x.failure == Exchange::Failure::None) {
        // The client left, or the call could not be built: nothing to try again.
        pools.outcome(next->upstream, next->key, UpstreamPools::Outcome::Abandoned, ended);
        co_return sent;
      }
      pools.outcome(next->upstream, next->key, UpstreamPools::Outcome::Failed, ended);
      // A call that may have been carried out is not made twice.
      if (x.failure != Exchange::Failure::Connect) co_return sent;
      last = std::move(sent);
      wait_first = true;
      continue;
    }
    const int code = *status;
    if (code == 429) {
      const http::ClientResponse& r = *sent->response;
      const routing::Millis rest = routing::cooldown_of(
          {visible_header(r.headers(), "retry-after"), visible_header(r.headers(), "x-ratelimit-reset-requests"),
           visible_header(r.headers(), "x-ratelimit-reset-tokens")},
          std::chrono::system_clock::now(), std::chrono::seconds(config.server.default_cooldown_secs));
      pools.outcome(next->upstream, next->key, UpstreamPools::Outcome::RateLimited, ended, ended + rest);
      wait_first = false;  // the next key goes at once
    } else if (code == 401 || code == 403) {
      if (pools.outcome(next->upstream, next->key, UpstreamPools::Outcome::Revoked, ended)) {
        log::warn(log::kServer, "Key {} of upstream {} was refused ({}): it is left out until the next reload",
                  next->key + 1, quoted_form(upstream.name), code);
      }
      sent->hold = std::move(hold);
      co_return sent;
    } else if (routing::retryable_status(code)) {
      pools.outcome(next->upstream, next->key, UpstreamPools::Outcome::Failed, ended);
      wait_first = true;
    } else {
      pools.outcome(next->upstream, next->key, UpstreamPools::Outcome::Answered, ended);
      sent->hold = std::move(hold);
      co_return sent;
    }
    sent->hold = std::move(hold);
    last = std::move(sent);
  }
  if (last) co_return std::move(*last);
  // Not one call was made.
  if (back_at) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(*back_at - UpstreamPools::Clock::now());
    co_return fail(ProxyError::rate_limited(
        fmt::format("every key of upstream {}{} is resting after a 429; the first is back in {} s",
                    quoted_form(pools.upstream(first).name), order.size() > 1 ? " and of its fallbacks" : "",
                    std::max<std::int64_t>(1, wait.count())),
        static_cast<std::uint64_t>(std::max<std::int64_t>(1, wait.count()))));
  }
  co_return fail(ProxyError::upstream(
      fmt::format("Failed to call upstream: no key of upstream {}{} can be used: each was refused (401 or 403), and "
                  "they come back with the next reload",
                  quoted_form(pools.upstream(first).name), order.size() > 1 ? " or of its fallbacks" : "")));
}

// The pooled upstream a remote leg's call goes to, when it goes to one with
// a pool of keys or fallbacks: then pooled_call() makes it, else attempt().
// Not a coroutine of its own: an unpooled call costs no frame more.
std::optional<std::size_t> pooled_upstream(const Exchange& x, const Built& built) {
  const UpstreamPools* pools = x.state->pools.get();
  if (pools == nullptr || built.refusal) return std::nullopt;
  return pools->find(built.target.name);
}

// The call of a remote leg, pooled or not.
// `built` is moved into the call's frame before this returns.
asio::awaitable<Result<Sent, ProxyError>> remote_call(Exchange& x, Leg leg, Built&& built) {
  if (const std::optional<std::size_t> first = pooled_upstream(x, built)) {
    return pooled_call(x, leg, *x.state->pools, *first);
  }
  return attempt(x, leg, std::move(built));
}

// The call of any leg: the local server's, or a remote one, pooled or not.
// One awaitable, so that a leg's coroutine awaits one call (a co_await in
// each arm of a branch would give its frame the room of both).
asio::awaitable<Result<Sent, ProxyError>> call_leg(Exchange& x, Leg leg, Built&& built) {
  if (is_local(leg)) return attempt(x, leg, std::move(built));
  return remote_call(x, leg, std::move(built));
}

// ---- refusals and failures

// One WARN line per refused (4xx) or failed (5xx) request, with its status,
// code and message (never the body); repeats of one reason are collapsed to
// a line a second, with the count held back. The record keeps the error.
// `at`: the upstream and URL that answered so, when one did.
void note_error(Observer& observer, std::string_view dialect, RequestRecord* rec, int status, std::string_view body,
                std::string_view at = {}) {
  ErrorSummary e = summarize_error(status, body);
  const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}", dialect, status, e.code, e.message, at);
  if (const auto held = observer.error_lines().admit(key)) {
    log::warn(log::kServer, "Request {} (dialect={}, status={}, code={}{}{}): {}{}", status < 500 ? "refused" : "failed",
              dialect, status, e.code, at.empty() ? "" : ", ", at, e.message,
              *held == 0 ? std::string() : fmt::format(" ({} more like it since the last such line)", *held));
  }
  if (rec != nullptr) {
    rec->error_code = std::move(e.code);
    rec->error_message = std::move(e.message);
  }
}

// ---- whole answers

// Who answers on `leg`, for pricing.
routing::Served served_on(const Exchange& x, bool local) {
  return {local, local ? std::string_view(x.config().llm.model) : x.model(), x.model()};
}

// The answer's token counts and cost in the request log; when a good answer
// says none, the input is estimated from the request's text.
void note_tokens(Exchange& x, int status, const api::TokenUsage& tokens, const routing::Spend& spent) {
  RequestRecord& rec = x.trace.record;
  rec.take_tokens(tokens, spent);
  if (x.limits && tokens.reported()) {
    x.limits->lease.reconcile(rec.input_tokens + rec.output_tokens, spent.cost_usd.value_or(0));
  }
  rec.tokens_estimated = rec.input_tokens == 0 && rec.output_tokens == 0 && http::is_success(status);
  if (rec.tokens_estimated) rec.input_tokens = x.dialect->estimate_input_tokens(x.request());
}

// A native upstream's whole answer as it came, with the headers its dialect
// relays.
http::Response native_answer(Exchange& x, const http::ClientResponse& response, std::string body) {
  http::Response answer;
  answer.status = response.status();
  answer.headers.push_back(
      {"content-type", std::string(http::find_header(response.headers(), "content-type").value_or("application/json"))});
  answer.body = std::move(body);
  x.dialect->native_answer_headers(response.status(), response.headers(), answer.headers);
  return answer;
}

// A whole answer, counted and with the headers a client backs off by.
http::Response whole_answer(Exchange& x, Leg leg, Sent sent, Clock::time_point start) {
  const api::TokenUsage tokens = sent.native ? x.dialect->native_usage(sent.body) : usage_of(sent.body);
  const routing::Spend spent = routing::spend(x.config(), served_on(x, is_local(leg)), tokens);
  const http::ClientResponse& response = *sent.response;
  UsageStats& usage = *x.state->usage;
  note_tokens(x, response.status(), tokens, spent);
  if (is_local(leg)) {
    usage.record_call(Call::Local, x.config().llm.model, x.profile, tokens, spent);
    log::info(log::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", x.config().llm.model,
              seconds_since(start));
  } else if (leg == Leg::Remote) {
    usage.record_call(Call::Remote, x.model(), x.profile, tokens, spent);
    request_line(FMT_COMPILE("Non-stream complete (model={} elapsed={:.1f}s status={})"), x.model(),
                 seconds_since(start), http::status_text(response.status()));
  } else {
    usage.record_call(Call::Bypass, x.model(), x.profile, tokens, spent);
  }
  http::Response answer = sent.native ? native_answer(x, response, std::move(sent.body))
                                      : x.dialect->answer(x.asked(response), response.status(), std::move(sent.body));
  answer.headers.reserve(answer.headers.size() + 8);
  const std::size_t first_limit = answer.headers.size();
  // The local server's limits and Retry-After go to the client as a remote
  // upstream's do (a client backs off by them); only remote ones are kept.
  const std::size_t limits = add_rate_limit_headers(response.headers(), answer.headers).size();
  if (!is_local(leg)) {
    usage.record_rate_limits(x.model(), std::span<const http::Header>(answer.headers).subspan(first_limit, limits));
  }
  if (!sent.native) add_retry_after_headers(response.status(), response.headers(), answer.headers);
  if (leg == Leg::Remote) {
    if (auto id = visible_header(response.headers(), "x-request-id")) {
      answer.headers.push_back({"x-corvanth-request-id", std::string(*id)});
    }
  }
  return answer;
}

asio::awaitable<Answer> whole_leg(Exchange& x, Leg leg, const std::vector<std::size_t>* local_messages = nullptr) {
  const Clock::time_point start = Clock::now();
  auto sent = co_await call_leg(x, leg, build_call(x, leg, local_messages));
  if (!sent) co_return fail(std::move(sent).error());
  co_return whole_answer(x, leg, std::move(*sent), start);
}

// The line that says where fast routing sent the request: to the local
// server with some of its messages, or on to the remote upstream because
// none fit the local budget.
void say_route(const Exchange& x, const routing::RouteDecision& d) {
  const std::string_view intent = routing::intent_name(d.classification.intent);
  const std::string_view form = x.stream ? "" : " (non-stream)";
  if (d.kind == Route::FastLocal) {
    log::info(log::kServer, "Fast routing{}: intent={} conf={:.2f} \xe2\x86\x92 local LLM, messages {}/{}", form, intent,
              d.classification.confidence, d.local_messages.size(), d.message_count);
  } else if (d.kind == Route::BudgetExceeded) {
    log::info(log::kServer,
              "Fast routing{}: intent={} conf={:.2f} \xe2\x80\x94 all {} messages exceed local budget ({} bytes of "
              "text against {} for llm.max_context {}; {} or more takes them), {}",
              form, intent, d.classification.confidence, d.message_count, d.conversation_bytes, d.budget_bytes,
              x.config().llm.max_context, d.max_context_needed, x.stream ? "falling back to remote" : "falling back");
  }
}

asio::awaitable<Answer> respond_whole(Exchange& x, const routing::RouteDecision& d) {
  say_route(x, d);
  switch (d.kind) {
    case Route::FastLocal: {
      auto answer = co_await whole_leg(x, Leg::Local, &d.local_messages);
      if (answer || x.gone->gone()) co_return answer;
      x.trace.record.fallback = x.local_unreachable ? Fallback::Unreachable : Fallback::LocalError;
      log::warn(log::kServer, "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                routing::to_text(answer.error()));
      break;
    }
    case Route::BudgetExceeded:
      x.trace.record.fallback = Fallback::ContextOverflow;
      break;
    case Route::ExplicitLocal:
      co_return co_await whole_leg(x, Leg::Local);
    case Route::Remote:
      break;
  }
  co_return co_await whole_leg(x, Leg::Remote);
}

// ---- streams

// The event-stream answer with the relay as its body: a native answer goes
// out as it came, a chat stream through the dialect's translator.
http::Response relay(Exchange& x, std::unique_ptr<http::ClientResponse> upstream, bool local, bool native,
                     PoolHold hold = {}) {
  http::Response r;
  r.status = upstream->status();
  std::unique_ptr<EventTranslator> events = native ? nullptr : x.dialect->events(x.asked());
  const auto type = native ? http::find_header(upstream->headers(), "content-type")
                           : std::optional<std::string_view>(events ? events->content_type() : "text/event-stream");
  r.headers = {{"content-type", std::string(type.value_or("text/event-stream"))},
               {"cache-control", "no-cache"},
               {"x-accel-buffering", "no"}};
  const std::span<const http::Header> limits = add_rate_limit_headers(upstream->headers(), r.headers);
  if (!local) x.state->usage->record_rate_limits(x.model(), limits);
  if (native) {
    x.dialect->native_answer_headers(r.status, upstream->headers(), r.headers);
  } else {
    add_retry_after_headers(r.status, upstream->headers(), r.headers);
  }
  std::string name = local ? x.config().llm.model : x.model();
  x.trace.record.status = r.status;
  if (!http::is_success(r.status)) {
    note_error(*x.state->observer, x.trace.record.dialect, &x.trace.record, r.status,
               fmt::format(R"({{"error":{{"message":"The upstream answered {} to a stream"}}}})", r.status),
               x.refused_at);
  }
  // Until the stream says its counts.
  if (http::is_success(r.status)) note_tokens(x, r.status, {}, {});
  r.stream = std::make_unique<StreamRelay>(std::move(upstream), std::move(name), x.profile, local, x.state,
                                           std::move(events),
                                           native ? x.dialect : nullptr,
                                           std::make_unique<Trace>(std::move(x.trace)),
                                           x.limits ? std::move(x.limits->lease) : LimitLease{}, std::move(hold));
  return r;
}

// A translated stream whose upstream refused it: the refusal, whole, in the
// client's dialect. Only dialects that translate streams read it; chat
// completions relays it as it comes.
// The gateway's own 502 answer, in the client's dialect.
http::Response fail_answer(Exchange& x, std::string text) {
  return x.dialect->error(ProxyError::upstream(std::move(text)));
}

asio::awaitable<std::optional<http::Response>> refused_stream(Exchange& x, Sent& sent, bool local) {
  const int status = sent.response->status();
  if (sent.native) co_return std::nullopt;
  std::unique_ptr<EventTranslator> events = x.dialect->events(x.asked());
  if (!events) co_return std::nullopt;
  if (!http::is_success(status)) {
    co_return x.dialect->answer(x.asked(*sent.response), status, co_await read_waited(x, *sent.response));
  }
  // A whole completion where a stream was asked for: its text and tool
  // calls go to the client as the events of its dialect.
  const auto type = http::find_header(sent.response->headers(), "content-type");
  if (!type || type->find("json") == std::string_view::npos) co_return std::nullopt;
  const std::string body = co_await read_waited(x, *sent.response);
  auto chunks = api::completion_as_stream(body);
  if (!chunks) co_return fail_answer(x, "The upstream answered a stream request with a body that is not a completion");
  http::Response r;
  r.status = status;
  r.headers = {{"content-type", std::string(events->content_type())}, {"cache-control", "no-cache"}};
  events->feed(*chunks, r.body);
  events->finish(r.body);
  const api::TokenUsage tokens = events->usage().value_or(api::TokenUsage{});
  const routing::Spend spent = routing::spend(x.config(), served_on(x, local), tokens);
  x.state->usage->record_stream_usage(local ? Side::Local : Side::Remote, local ? x.config().llm.model : x.model(),
                                      x.profile, tokens, spent);
  note_tokens(x, status, tokens, spent);
  co_return r;
}

void log_non_2xx(Exchange& x, int status, bool local) {
  if (!http::is_success(status)) {
    log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={} local={})", http::status_text(status),
               x.model(), local);
  }
}

// The local server refused the request. Its context overflowed when its text
// says so; then the remote upstream gets the client's request, unless the
// client asked for the local model by name.
asio::awaitable<Answer> local_refused(Exchange& x, Sent sent) {
  std::string body = co_await read_waited(x, *sent.response);
  const std::string text = clean_utf8(body);
  log::error(log::kServer, "Local LLM 400 (model={}): {}", x.model(), text);
  const bool overflow = text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
  if (!overflow || x.explicit_local) {
    if (overflow) {
      log::error(log::kServer, "Context overflow on explicit local request (model={}) \xe2\x80\x94 not falling back",
                 x.model());
    }
    co_return x.dialect->answer(x.asked(), 400, std::move(body));
  }
  log::error(log::kServer, "Context overflow \xe2\x80\x94 falling back to remote for model={}", x.model());
  x.trace.record.fallback = Fallback::ContextOverflow;
  Built retry = build_call(x, Leg::OverflowFallback);
  log::error(log::kServer, "Fallback request: url={} model={} auth_source={}", redacted_url(retry.call.url),
             x.model(), routing::auth_source_name(retry.source));
  auto fallback = co_await remote_call(x, Leg::OverflowFallback, std::move(retry));
  if (!fallback) co_return fail(std::move(fallback).error());
  const int status = fallback->response->status();
  if (http::is_success(status)) {
    log::error(log::kServer, "Fallback to remote succeeded: status={}", http::status_text(status));
    co_return relay(x, std::move(fallback->response), false, fallback->native, std::move(fallback->hold));
  }
  std::string failed_body = co_await read_waited(x, *fallback->response);
  log::error(log::kServer, "Fallback to remote failed: status={} body={}", http::status_text(status),
             clean_utf8(failed_body));
  if (fallback->native) co_return json_response(status, std::move(failed_body));
  co_return x.dialect->answer(x.asked(*fallback->response), status, std::move(failed_body));
}

asio::awaitable<Answer> respond_stream(Exchange& x, const routing::RouteDecision& d) {
  say_route(x, d);
  const bool local = d.kind == Route::ExplicitLocal || d.kind == Route::FastLocal;
  if (d.kind == Route::BudgetExceeded) x.trace.record.fallback = Fallback::ContextOverflow;
  x.state->usage->record_stream_start(local ? Side::Local : Side::Remote, local ? x.config().llm.model : x.model(),
                                     x.profile);
  x.stream_start = Clock::now();
  if (!x.read.request.stream_options) x.read.request.stream_options = api::StreamOptions{true};

  if (local) {
    const auto* messages = d.kind == Route::FastLocal ? &d.local_messages : nullptr;
    auto sent = co_await attempt(x, Leg::Local, build_call(x, Leg::Local, messages));
    if (sent) {
      const int status = sent->response->status();
      if (status == 400) co_return co_await local_refused(x, std::move(*sent));
      log_non_2xx(x, status, true);
      if (auto refused = co_await refused_stream(x, *sent, true)) co_return std::move(*refused);
      co_return relay(x, std::move(sent->response), true, false);
    }
    if (x.explicit_local || x.gone->gone()) co_return fail(std::move(sent).error());
    x.trace.record.fallback = x.local_unreachable ? Fallback::Unreachable : Fallback::LocalError;
    auto fallback = co_await remote_call(x, Leg::Fallback, build_call(x, Leg::Fallback));
    if (!fallback) co_return fail(std::move(fallback).error());
    if (auto refused = co_await refused_stream(x, *fallback, false)) co_return std::move(*refused);
    co_return relay(x, std::move(fallback->response), false, fallback->native, std::move(fallback->hold));
  }
  auto sent = co_await remote_call(x, Leg::Remote, build_call(x, Leg::Remote));
  if (!sent) co_return fail(std::move(sent).error());
  log_non_2xx(x, sent->response->status(), false);
  if (auto refused = co_await refused_stream(x, *sent, false)) co_return std::move(*refused);
  co_return relay(x, std::move(sent->response), false, sent->native, std::move(sent->hold));
}

// The client's Authorization header, as routing reads it.
std::optional<std::string_view> authorization_of(const std::vector<http::Header>& headers) {
  std::vector<routing::HeaderView> views;
  views.reserve(headers.size());
  for (const http::Header& h : headers) views.push_back({h.name, h.value});
  return routing::client_authorization(views);
}

// Who the caller is, and whether the request may go on; counts it.
std::optional<ProxyError> admit(Exchange& x) {
  x.authorization = authorization_of(x.headers);
  x.caller_key = x.dialect->caller_key(x.headers, x.authorization);
  if (!x.caller_key && x.read.url_key) x.caller_key = *x.read.url_key;
  auto profile = routing::authenticate(x.config(), x.caller_key);
  if (!profile) return std::move(profile).error();
  x.profile = std::move(*profile);
  if (x.profile) x.trace.record.profile = *x.profile;
  if (x.model().size() > kMaxModelName) {
    return ProxyError::message(ProxyError::Kind::InvalidRequest,
                               fmt::format("model name is longer than {} bytes", kMaxModelName));
  }
  x.state->requests_processed->count_request();
  return std::nullopt;
}

// The lease, or the refusal as the caller is told of it.
std::optional<ProxyError> take_lease(Exchange& x, Result<LimitLease, LimitRefusal> lease) {
  if (!lease) {
    LimitRefusal& r = lease.error();
    x.limits->headers = std::move(r.headers);
    x.trace.record.refused_by_limit = std::move(r.limit);
    return ProxyError::rate_limited(std::move(r.message), r.retry_after_secs);
  }
  x.limits->lease = std::move(*lease);
  x.limits->headers = x.limits->lease.headers();
  return std::nullopt;
}

// The caller's profile's limits: checked and reserved whole before any
// call (the input estimate and max_tokens, capped), or the request refused.
std::optional<ProxyError> limit(Exchange& x) {
  if (!x.profile) return std::nullopt;
  const config::ApiKeyProfile* profile = nullptr;
  for (const config::ApiKeyProfile& p : x.config().api_key_profiles) {
    if (p.name == *x.profile) profile = &p;
  }
  if (profile == nullptr || !profile->limits) return std::nullopt;
  const config::ProfileLimits& limits = *profile->limits;
  const std::uint64_t input = x.dialect->estimate_input_tokens(x.request());
  const std::uint64_t output = x.request().max_tokens.value_or(limits.max_reserved_tokens);
  LimitAsk ask{*x.profile, x.model(), std::min(input + output, limits.max_reserved_tokens), 0};
  if (limits.budget_usd) {
    // A budget in dollars holds only if every model it pays for has a price.
    const config::Price* price = routing::price_for(x.config(), x.model());
    if (price == nullptr) {
      return ProxyError::message(
          ProxyError::Kind::Forbidden,
          fmt::format("the model '{}' has no entry in prices, and profile '{}' has a budget_usd", x.model(), *x.profile));
    }
    const std::uint64_t in = std::min(input, ask.tokens);
    ask.usd = routing::cost_usd(*price, api::TokenUsage{.input = in, .output = ask.tokens - in});
  }
  x.limits = std::make_unique<Exchange::Limits>();
  if (x.state->shared) {
    // Asked of Redis next, once the request's coroutine can wait.
    x.limits->shared = &limits;
    x.limits->ask = ask;
    return std::nullopt;
  }
  return take_lease(x, x.state->limiter->acquire(limits, ask, unix_ms_now()));
}

// Admitted, then within the profile's limits. One call, so that the
// request's coroutine frame holds one refusal, not two.
std::optional<ProxyError> admit_within_limits(Exchange& x) {
  if (auto refused = admit(x)) return refused;
  return limit(x);
}

// The limits held in Redis: checked and reserved there. While Redis cannot
// be reached, counted in this process, or refused with 503 (the
// configuration's choice). False: refused (the refusal in x.limits).
asio::awaitable<bool> limit_shared(Exchange& x) {
  Exchange::Limits& l = *x.limits;
  const config::ProfileLimits& limits = *l.shared;
  l.shared = nullptr;
  SharedLimiter& shared = *x.state->shared;
  std::optional<Result<LimitLease, LimitRefusal>> lease = co_await shared.acquire(limits, l.ask);
  if (!lease) {
    if (shared.closed_when_unavailable()) {
      x.trace.record.refused_by_limit = "state";
      l.refusal = ProxyError::message(ProxyError::Kind::Unavailable,
                                      fmt::format("the limits of profile '{}' are held in Redis, which cannot be "
                                                  "reached (state.on_unavailable: closed)",
                                                  l.ask.profile));
      co_return false;
    }
    lease.emplace(x.state->limiter->acquire(limits, l.ask, unix_ms_now()));
  }
  l.refusal = take_lease(x, std::move(*lease));
  co_return !l.refusal;
}

asio::awaitable<Answer> respond(Exchange& x) {
  if (auto refused = admit_within_limits(x)) co_return fail(std::move(*refused));
  if (x.limits && x.limits->shared && !co_await limit_shared(x)) co_return fail(std::move(*x.limits->refusal));
  const bool bypass = routing::bypass_requested(http::find_header(x.headers, "x-corvanth-bypass"));
  x.stream = api::is_streaming(x.request());
  request_line(FMT_COMPILE("{}: model={}, messages={}, stream={}, bypass={}"), x.dialect->name(), x.model(),
               x.request().messages.size(), x.stream, bypass);

  if (!x.stream && bypass) co_return co_await whole_leg(x, Leg::Bypass);
  routing::RouteDecision d = routing::decide_route(x.request(), x.config());
  // A request only its own dialect's upstreams can take skips the local
  // server, unless the client named the local model.
  if (!x.read.untranslatable.empty() && d.kind != Route::ExplicitLocal) d.kind = Route::Remote;
  x.explicit_local = d.kind == Route::ExplicitLocal;
  x.trace.record.intent = d.classification.intent;
  x.trace.record.confidence = d.classification.confidence;
  if (x.stream) co_return co_await respond_stream(x, d);
  co_return co_await respond_whole(x, d);
}

// The exchange of a request its dialect has read.
Exchange exchange_of(std::shared_ptr<const AppState> state, const DialectRoute& route, http::Request& req,
                     ReadRequest&& read, Trace::Clock::time_point start) {
  const Dialect& dialect = route.dialect();
  Exchange x;
  x.trace.start = start;
  x.trace.record.dialect = route.label;
  x.trace.record.http2 = req.http2;
  x.trace.record.model = clean_utf8(read.request.model, kMaxModelName);
  x.trace.record.stream = api::is_streaming(read.request);
  x.state = std::move(state);
  x.dialect = &dialect;
  x.read = std::move(read);
  if (dialect.native_api()) x.raw_body = std::move(req.body);
  x.headers = std::move(req.headers);
  x.gone = std::move(req.departure);
  return x;
}

// A count of input tokens: the native upstream's own when the target speaks
// the dialect, else the local budget's estimate.
asio::awaitable<Answer> count(Exchange& x) {
  if (auto refused = admit(x)) co_return fail(std::move(*refused));
  Built built = build_call(x, Leg::Bypass);
  if (!built.native) co_return x.dialect->count_estimate(x.request());
  auto sent = co_await attempt(x, Leg::Bypass, std::move(built));
  if (!sent) co_return fail(std::move(sent).error());
  co_return native_answer(x, *sent->response, std::move(sent->body));
}

// What the record of a request refused before it was read can still say:
// the model its path or body names, and the profile its key matches. The
// answer is already decided; this changes nothing but the record.
void note_what_was_named(const AppState& state, const DialectRoute& route, const http::Request& req,
                         RequestRecord& record) {
  std::string_view model = path_model(route.pattern, req.path()).value_or(std::string_view());
  api::JsonValue body;
  if (model.empty()) {
    if (auto parsed = api::read_json(req.body)) body = std::move(*parsed);
    if (const api::JsonValue* named = body.find("model")) {
      if (const auto* text = named->get_if<std::string>()) model = *text;
    }
  }
  record.model = clean_utf8(model, kMaxModelName);
  const Dialect& dialect = route.dialect();
  std::optional<std::string_view> key = dialect.caller_key(req.headers, authorization_of(req.headers));
  if (!key) key = dialect.url_key(req.target);
  if (auto profile = routing::authenticate(state.config, key); profile && *profile) record.profile = **profile;
}

// The request log's record of a request answered whole.
void record_whole(const AppState& state, Trace& trace, const http::Response& answer) {
  trace.record.status = answer.status;
  trace.record.bytes = answer.body.size();
  trace.finish();
  state.observer->record(std::move(trace.record));
}

// Reads the body with the dialect, runs `step` on the exchange, and answers
// its error in the dialect. `observed`: the request goes into the request
// log and the metrics.

asio::awaitable<http::Response> serve(std::shared_ptr<const AppState> state, const DialectRoute& route,
                                      http::Request req, asio::awaitable<Answer> (*step)(Exchange&), bool observed) {
  const Trace::Clock::time_point start = Trace::Clock::now();
  const Dialect& dialect = route.dialect();
  // A request this gateway sent (an upstream or a redirect that points back
  // at it) is never sent on again: each turn of such a loop would be one
  // more call.
  auto body = http::came_through_here(req.headers)
                  ? std::variant<http::Response, ReadRequest>(dialect.error(ProxyError::message(
                        ProxyError::Kind::LoopDetected, "the request came back to this gateway through an upstream")))
                  : dialect.read(req, path_model(route.pattern, req.path()).value_or(std::string_view()));
  if (auto* refusal = std::get_if<http::Response>(&body)) {
    Trace trace;
    trace.start = start;
    trace.record.dialect = route.label;
    trace.record.http2 = req.http2;
    if (observed) note_what_was_named(*state, route, req, trace.record);
    note_error(*state->observer, route.label, &trace.record, refusal->status, refusal->body);
    if (observed) record_whole(*state, trace, *refusal);
    co_return std::move(*refusal);
  }
  Exchange x = exchange_of(std::move(state), route, req, std::move(std::get<ReadRequest>(body)), start);
  auto answer = co_await step(x);
  http::Response out = answer ? std::move(*answer) : dialect.error(answer.error());
  if (!answer && answer.error().retry_after_secs()) {
    out.headers.push_back({"retry-after", std::to_string(*answer.error().retry_after_secs())});
  }
  // A limited key is told its rates on every answer (a stream's before its
  // first byte: the relay has not started).
  if (x.limits) x.limits->headers.add_to(out.headers);
  if (!out.stream && !http::is_success(out.status) && !x.gone->gone()) {
    note_error(*x.state->observer, route.label, &x.trace.record, out.status, out.body, x.refused_at);
  }
  // A streamed answer is a relay's, which records it when it ends.
  if (observed && !out.stream) {
    if (x.gone->gone()) x.trace.record.ending = Ending::ClientGone;
    record_whole(*x.state, x.trace, out);
  }
  co_return out;
}

}  // namespace

asio::awaitable<http::Response> handle_dialect(std::shared_ptr<const AppState> state, const DialectRoute& route,
                                              http::Request req) {
  if (route.endpoint == Endpoint::CountTokens) {
    co_return co_await serve(std::move(state), route, std::move(req), &count, false);
  }
  co_return co_await serve(std::move(state), route, std::move(req), &respond, true);
}

std::size_t request_text_size(const api::ChatCompletionRequest& request) {
  std::size_t n = 0;
  for (const api::ChatMessage& m : request.messages) n += api::content_text_size(m.content);
  return n;
}

}  // namespace corvanth::server
