/*
 * Answers non-streaming chat completion requests and passes streamed ones on.
 * handle_chat_completions authenticates, counts and routes; the request then goes to
 * call_local_llm or, through forward_remote and forward_bypass, to the shared forward(). Both
 * kinds of call write the request, send it, read the whole body, record its token counts and relay
 * body and status. An HTTP error status is an ordinary answer here; only a failed send or read
 * becomes a ProxyError, and that difference decides whether the fast local path falls back to the
 * remote one.
 */
#include "server/chat.hpp"

#include <chrono>

#include <fmt/format.h>

#include "api/json_read.hpp"
#include "common/log.hpp"
#include "common/quoted.hpp"
#include "routing/route.hpp"
#include "routing/upstream.hpp"
#include "server/stream.hpp"

namespace corvanth::server {
namespace asio = boost::asio;
using routing::ProxyError;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the elapsed figures in the
// log.
float seconds_since(Clock::time_point start) {
  return std::chrono::duration<float>(Clock::now() - start).count();
}

// prompt and completion counts of a response body; 0 when absent.
std::pair<std::uint64_t, std::uint64_t> usage_of(std::string_view body) {
  // Each count falls back on its own: a body that gives only 12 prompt tokens yields {12, 0}.
  auto u = api::read_document_usage(body);
  if (!u) return {0, 0};
  return {u->prompt_tokens.value_or(0), u->completion_tokens.value_or(0)};
}

// Both kinds make the same upstream call. The value only selects the usage counter, some of the
// log lines and whether the request id is returned.
enum class Forwarding { Remote, Bypass };

asio::awaitable<ChatResult> forward(const AppState& state, const api::ChatCompletionRequest& request,
                                    std::optional<std::string_view> client_authorization, Forwarding kind,
                                    const std::shared_ptr<http::Departure>& gone) {
  const std::string& model = request.model;
  const auto token = routing::bearer_token(client_authorization);
  const routing::UpstreamTarget target = routing::resolve_upstream(state.config, model, token);
  const std::optional<std::string> profile = routing::profile_for_token(state.config, token);
  // Only the Remote connect-failure line prints this size, so a bypass call skips the walk over
  // the messages.
  const std::size_t body_bytes = kind == Forwarding::Remote ? request_text_size(request) : 0;
  const Clock::time_point start = Clock::now();

  http::ClientRequest call;
  call.url = routing::chat_completions_url(target);
  call.headers.push_back({"content-type", "application/json"});
  const routing::UpstreamAuth auth = routing::upstream_auth(target, client_authorization);
  if (auth.authorization) call.headers.push_back({"authorization", *auth.authorization});
  if (target.user_agent) call.headers.push_back({"user-agent", *target.user_agent});
  call.body = api::write_chat_request(request);
  call.departure = gone;
  call.read_whole = true;

  auto sent = co_await state.client->send(std::move(call));
  if (!sent) {
    const http::ClientError& e = sent.error();
    // The client's departure is tested first so that it is logged as debug and not as an upstream
    // error. A bypass call that fails here logs nothing, but its caller gets the same ProxyError.
    if (e.client_gone) {
      log::debug(log::kServer, "Client went away (model={}): upstream call ended", model);
    } else if (kind == Forwarding::Remote) {
      log::error(log::kServer,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                 model, seconds_since(start), body_bytes, e.connect, e.timeout, e.with_causes());
    }
    co_return fail(ProxyError::upstream("Failed to call upstream: " + e.text));
  }
  // Refers to what `sent` owns. `sent` lives until the coroutine ends, so status and headers can
  // still be read after the body has been taken.
  http::ClientResponse& response = **sent;
  auto body = co_await response.read_all();
  if (!body) {
    if (body.error().client_gone) {
      log::debug(log::kServer, "Client went away (model={}): upstream call ended", model);
    } else {
      log::error(log::kServer, "Non-stream read failed (model={} elapsed={:.1f}s status={}): {}", model,
                 seconds_since(start), response.status(), body.error().with_causes());
    }
    co_return fail(ProxyError::upstream("Failed to read upstream response: " + body.error().text));
  }

  // Must come before the body is moved into the answer below.
  const auto [prompt, completion] = usage_of(*body);
  // Recorded whatever the status: a 429 whose body carries no usage still counts as one call, with
  // 0 tokens.
  if (kind == Forwarding::Remote) {
    state.usage.record_remote_call(model, profile, prompt, completion);
    log::info(log::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", model,
              seconds_since(start), http::status_text(response.status()));
  } else {
    state.usage.record_bypass_call(model, profile, prompt, completion);
  }

  http::Response answer = json_response(response.status(), std::move(*body));
  answer.headers.reserve(8);
  add_rate_limit_headers(response.headers(), answer.headers);
  add_retry_after_headers(response.status(), response.headers(), answer.headers);
  if (kind == Forwarding::Remote) {
    // Takes the first x-request-id whose value is visible ASCII; one with other bytes is passed
    // over and the search goes on.
    for (const http::Header& h : response.headers()) {
      if (http::name_equals(h.name, "x-request-id") && is_visible_ascii(h.value)) {
        answer.headers.push_back({"x-corvanth-request-id", h.value});
        break;
      }
    }
  }
  state.usage.record_rate_limits(model, response.headers());
  co_return answer;
}

}  // namespace

http::Response json_response(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

// Counts message content only, without roles or JSON syntax, so the log line marks the figure as
// approximate with "~".
std::size_t request_text_size(const api::ChatCompletionRequest& request) {
  std::size_t n = 0;
  for (const api::ChatMessage& m : request.messages) n += api::content_text_size(m.content);
  return n;
}

// Uses the configured endpoint as the complete URL and sends no authorization header. A 500 from
// the local server is returned as a successful result, so the caller does not fall back on it.
asio::awaitable<ChatResult> call_local_llm(const AppState& state, const api::ChatCompletionRequest& request,
                                           const std::optional<std::string>& profile, const std::shared_ptr<http::Departure>& gone) {
  const std::string& model = request.model;
  const Clock::time_point start = Clock::now();
  http::ClientRequest call;
  call.url = state.config.llm.endpoint;
  call.headers.push_back({"content-type", "application/json"});
  call.body = api::write_chat_request(request);
  call.departure = gone;
  call.read_whole = true;
  auto sent = co_await state.client->send(std::move(call));
  if (!sent) {
    const http::ClientError& e = sent.error();
    // A departed client also yields an error, so a caller that wants to fall back must check
    // `gone` before it starts another call.
    if (e.client_gone) {
      log::debug(log::kServer, "Client went away (model={}): local call ended", model);
      co_return fail(ProxyError::upstream("Failed to call local LLM: " + e.text));
    }
    log::error(log::kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
               seconds_since(start), e.connect, e.timeout, e.with_causes());
    co_return fail(ProxyError::upstream("Failed to call local LLM: " + e.text));
  }
  auto body = co_await (*sent)->read_all();
  if (!body) {
    if (!body.error().client_gone) {
      log::error(log::kServer, "Local LLM read failed (model={} elapsed={:.1f}s): {}", model, seconds_since(start),
                 body.error().with_causes());
    }
    co_return fail(ProxyError::upstream("Failed to read local LLM response: " + body.error().text));
  }
  const auto [prompt, completion] = usage_of(*body);
  state.usage.record_local_call(model, profile, prompt, completion);
  log::info(log::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));
  co_return json_response((*sent)->status(), std::move(*body));
}

asio::awaitable<ChatResult> forward_remote(const AppState& state, const api::ChatCompletionRequest& request,
                                           std::optional<std::string_view> client_authorization, const std::shared_ptr<http::Departure>& gone) {
  co_return co_await forward(state, request, client_authorization, Forwarding::Remote, gone);
}

asio::awaitable<ChatResult> forward_bypass(const AppState& state, const api::ChatCompletionRequest& request,
                                           std::optional<std::string_view> client_authorization, const std::shared_ptr<http::Departure>& gone) {
  co_return co_await forward(state, request, client_authorization, Forwarding::Bypass, gone);
}

// The parameters are taken by value so that the coroutine frame owns them across suspensions.
// `views` and `authorization` point into the strings of `headers`, which must therefore stay
// unmodified until the last forwarding call has finished.
asio::awaitable<ChatResult> handle_chat_completions(std::shared_ptr<const AppState> state,
                                                    api::ChatCompletionRequest request,
                                                    std::vector<http::Header> headers,
                                                    std::shared_ptr<http::Departure> gone) {
  std::vector<routing::HeaderView> views;
  views.reserve(headers.size());
  for (const http::Header& h : headers) views.push_back({h.name, h.value});
  const auto authorization = routing::client_authorization(views);
  // Two layers: the Result tells whether the caller is admitted, and the optional inside it names
  // the profile, which is empty when authentication is off. *profile below is therefore valid but
  // may hold no name.
  auto profile = routing::authenticate(state->config, routing::bearer_token(authorization));
  if (!profile) co_return fail(std::move(profile).error());
  // Checked before the name reaches a log line or the usage records. A name of exactly
  // kMaxModelName bytes passes.
  if (request.model.size() > kMaxModelName) {
    co_return fail(ProxyError::message(ProxyError::Kind::InvalidRequest,
                                       fmt::format("model name is longer than {} bytes", kMaxModelName)));
  }
  // Placed after both refusals, so rejected requests are not counted, while streamed and bypassed
  // ones are.
  state->requests_processed.count_request();

  // The first header of this name decides, whatever its value; later ones are ignored.
  std::optional<std::string_view> bypass_value;
  for (const http::Header& h : headers) {
    if (http::name_equals(h.name, "x-corvanth-bypass")) {
      bypass_value = h.value;
      break;
    }
  }
  const bool bypass = routing::bypass_requested(bypass_value);
  const bool stream = api::is_streaming(request);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            request.model, request.messages.size(), stream, bypass);

  // Streaming is decided before bypass and routing, so a streamed request reaches neither below.
  // `request` is moved away here, which is why the log line comes first.
  if (stream) co_return co_await handle_stream(state, std::move(request), authorization, gone);
  if (bypass) co_return co_await forward_bypass(*state, request, authorization, gone);

  // Runs after the bypass test, so bypassed requests are not classified.
  routing::RouteDecision d = routing::decide_route(request, state->config);
  const std::string_view intent = routing::intent_name(d.classification.intent);
  switch (d.kind) {
    case routing::RouteDecision::Kind::FastLocal: {
      // Logs d.trimmed.size() before the next statement moves the trimmed messages out.
      log::info(log::kServer, "Fast routing (non-stream): intent={} conf={:.2f} \xe2\x86\x92 local LLM, messages {}/{}",
                intent, d.classification.confidence, d.trimmed.size(), d.message_count);
      // A separate request with the trimmed messages and the local model. `request` keeps the full
      // conversation and the client's model for the fallback.
      const api::ChatCompletionRequest local =
          routing::make_local_request(request, std::move(d.trimmed), state->config.llm.model);
      auto answer = co_await call_local_llm(*state, local, *profile, gone);
      // An answer of any status is final. A failure is final too once the client has left, since
      // nobody remains to receive a remote answer.
      if (answer || gone->gone()) co_return answer;
      log::warn(log::kServer, "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                routing::to_text(answer.error()));
      co_return co_await forward_remote(*state, request, authorization, gone);
    }
    case routing::RouteDecision::Kind::BudgetExceeded:
      log::info(log::kServer,
                "Fast routing (non-stream): intent={} conf={:.2f} \xe2\x80\x94 all {} messages exceed local budget, falling back",
                intent, d.classification.confidence, d.message_count);
      co_return co_await forward_remote(*state, request, authorization, gone);
    // The local server gets the request as the client wrote it, untrimmed and with its own model
    // name. A failure goes back to the client with no remote fallback.
    case routing::RouteDecision::Kind::ExplicitLocal:
      co_return co_await call_local_llm(*state, request, *profile, gone);
    case routing::RouteDecision::Kind::Remote:
      break;
  }
  co_return co_await forward_remote(*state, request, authorization, gone);
}

}  // namespace corvanth::server
