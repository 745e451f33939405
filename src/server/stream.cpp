/*
 * Answers a streaming chat request by choosing between the local model server and a remote
 * upstream, then handing the open connection to a relay that becomes the body of the answer. The
 * choice rests on the model name and on a classification of the messages; a conversation sent to
 * the local server by its classification is first cut to that server's budget. The client's model
 * name and messages are kept aside, because a failed local call may be repeated against the remote
 * upstream with exactly those. Stream starts and rate-limit headers go into the shared usage
 * counters on the way; counting tokens is left to the relay.
 */
#include "server/stream.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/quoted.hpp"
#include "common/url.hpp"
#include "routing/route.hpp"
#include "routing/upstream.hpp"
#include "server/probe.hpp"
#include "server/stream_relay.hpp"

namespace corvanth::server {
namespace asio = boost::asio;
using routing::ProxyError;

namespace {

using Clock = std::chrono::steady_clock;

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  // Each invalid byte is replaced by itself and the scan resumes at the next one: 'a', 0xFF, 'b'
  // becomes 'a', U+FFFD, 'b'. A replacement takes three bytes, so the result can outgrow the
  // reserved size.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = utf8_sequence(s.substr(i), cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Shared by the first remote call and both fallbacks, so they send the same headers. Authorization
// and user agent are left out, not sent empty, when there is none. The call carries the client's
// departure, by which send() can report client_gone.
http::ClientRequest remote_call(const routing::UpstreamTarget& target, const routing::UpstreamAuth& auth,
                                const api::ChatCompletionRequest& request,
                                const std::shared_ptr<http::Departure>& gone) {
  http::ClientRequest call;
  call.url = routing::chat_completions_url(target);
  call.headers.push_back({"content-type", "application/json"});
  if (auth.authorization) call.headers.push_back({"authorization", *auth.authorization});
  if (target.user_agent) call.headers.push_back({"user-agent", *target.user_agent});
  call.body = api::write_chat_request(request);
  call.departure = gone;
  return call;
}

// The event-stream answer with the relay as its body.
http::Response relay(std::shared_ptr<const AppState> state, std::unique_ptr<http::ClientResponse> upstream,
                     std::string name, const std::optional<std::string>& profile, bool local) {
  // Status and headers must be copied before the last step: the StreamRelay takes the upstream
  // over, and the pointer here is null afterwards.
  http::Response r;
  r.status = upstream->status();
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
  add_rate_limit_headers(upstream->headers(), r.headers);
  add_retry_after_headers(r.status, upstream->headers(), r.headers);
  r.stream = std::make_unique<StreamRelay>(std::move(upstream), std::move(name), profile, local, std::move(state));
  return r;
}

}  // namespace

// The coroutine holds its own share of the state, so references into the config stay valid across
// each co_await. client_authorization is a view that is read again after the local call has
// suspended: its characters must outlive the coroutine.
asio::awaitable<ChatResult> handle_stream(std::shared_ptr<const AppState> state, api::ChatCompletionRequest request,
                                          std::optional<std::string_view> client_authorization,
                                          std::shared_ptr<http::Departure> gone) {
  const config::Config& config = state->config;
  // A. Preparation.
  const std::string label = request.model;
  // A full copy, since trimming below replaces request.messages while a fallback needs the whole
  // conversation.
  std::vector<api::ChatMessage> client_messages = request.messages;
  const auto token = routing::bearer_token(client_authorization);
  const std::optional<std::string> profile = routing::profile_for_token(config, token);
  const routing::IntentClassification c = routing::classify_intent(request.messages);
  const std::string_view intent = routing::intent_name(c.intent);

  bool explicit_local = false;
  bool local = false;
  // Asking for the local model by name comes first: such a request is neither trimmed nor sent to
  // the remote upstream later. Otherwise both the intent and its confidence must qualify.
  if (request.model == config.llm.model) {
    explicit_local = local = true;
  } else if (routing::intent_in_list(config.routing.fast_local_intents, c.intent) &&
             routing::meets_threshold(c.confidence, config.routing.confidence_threshold)) {
    auto trimmed = routing::trim_to_local_budget(request.messages, routing::local_budget(config.llm.max_context));
    // An empty result means that not even one message fits the budget. The request then keeps its
    // model and messages and goes out as a remote call.
    if (!trimmed.empty()) {
      log::info(log::kServer, "Fast routing: intent={} conf={:.2f} \xe2\x86\x92 local LLM, messages {}/{}", intent,
                c.confidence, trimmed.size(), client_messages.size());
      request.messages = std::move(trimmed);
      request.model = config.llm.model;
      local = true;
    } else {
      log::info(log::kServer,
                "Fast routing: intent={} conf={:.2f} \xe2\x80\x94 all {} messages exceed local budget, falling back to remote",
                intent, c.confidence, client_messages.size());
    }
  }
  // Counted once, before anything is sent: a stream that fails to start is included, and a
  // fallback does not count again.
  state->usage.record_stream_start(local ? Side::Local : Side::Remote, local ? config.llm.model : label, profile);
  const Clock::time_point start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<float>(Clock::now() - start).count(); };

  // Set before either call is built, so the fallback's copy of the request asks for usage too.
  // Options the client sent itself are left as they are.
  if (!request.stream_options) request.stream_options = api::StreamOptions{true};
  const std::size_t bytes = request_text_size(request);

  // Builds the fallback request: the client's model and messages again.
  auto fallback_request = [&] {
    // Starts from the current request to keep its other fields, stream_options among them, and
    // undoes what local routing changed: the model name and the trimmed messages.
    api::ChatCompletionRequest f = request;
    f.model = label;
    f.messages = client_messages;
    return f;
  };

  if (local) {
    // The local call gets neither the client's authorization nor an upstream's user agent.
    http::ClientRequest call;
    call.url = config.llm.endpoint;
    call.headers.push_back({"content-type", "application/json"});
    call.body = api::write_chat_request(request);
    call.departure = gone;
    auto sent = co_await state->client->send(std::move(call));
    if (!sent) {
      const http::ClientError& e = sent.error();
      // Tested before the fallback: for a client that has left, a second call would be work with
      // no reader.
      if (e.client_gone) {
        log::debug(log::kServer, "Client went away (model={}): local stream call ended", label);
        co_return fail(ProxyError::upstream("Local LLM unavailable: " + e.text));
      }
      if (explicit_local) {
        log::error(log::kServer,
                   "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} \xe2\x80\x94 explicit local request, not falling back",
                   label, elapsed(), e.connect, e.timeout, e.with_causes());
        co_return fail(ProxyError::upstream("Local LLM unavailable: " + e.text));
      }
      log::error(log::kServer,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} \xe2\x80\x94 falling back to remote",
                 label, elapsed(), e.connect, e.timeout, e.with_causes());
      // D. Fallback after a failed local call.
      const routing::UpstreamTarget target = routing::resolve_upstream(config, label, token);
      const routing::UpstreamAuth auth = routing::upstream_auth(target, client_authorization);
      auto fallback = co_await state->client->send(remote_call(target, auth, fallback_request(), gone));
      // The fallback is not retried; its failure ends the request.
      if (!fallback) co_return fail(ProxyError::upstream("Fallback to remote stream failed: " + fallback.error().text));
      // The headers are read before the response is moved into the relay.
      state->usage.record_rate_limits(label, (*fallback)->headers());
      co_return relay(state, std::move(*fallback), label, profile, false);
    }
    // Only a 400 is examined for a fallback. Another error, such as 503, is logged and relayed
    // with its status.
    if ((*sent)->status() != 400) {
      if ((*sent)->status() < 200 || (*sent)->status() > 299) {
        log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={} local={})",
                   http::status_text((*sent)->status()), label, true);
      }
      co_return relay(state, std::move(*sent), config.llm.model, profile, true);
    }
    // C. The local server answered 400.
    auto read = co_await (*sent)->read_all();
    // A body that cannot be read counts as empty: it matches no overflow word, so the client gets
    // a 400 with an empty body.
    std::string body = read ? std::move(*read) : std::string();
    const std::string text = lossy_utf8(body);
    log::error(log::kServer, "Local LLM 400 (model={}): {}", label, text);
    // Either word is enough, and case matters: "exceeds the limit" matches, "Context" alone does
    // not. The search uses the repaired text, while the client is sent the original bytes.
    const bool overflow = text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
    if (overflow && !explicit_local) {
      log::error(log::kServer, "Context overflow \xe2\x80\x94 falling back to remote for model={}", label);
      // E. Fallback after a context overflow.
      const routing::UpstreamTarget target = routing::resolve_upstream(config, label, token);
      const routing::UpstreamAuth auth = routing::upstream_auth(target, client_authorization);
      http::ClientRequest retry = remote_call(target, auth, fallback_request(), gone);
      // Logged before the call is moved away, and with the URL redacted.
      log::error(log::kServer, "Fallback request: url={} model={} auth_source={}", redacted_url(retry.url), label,
                 routing::auth_source_name(auth.source));
      auto fallback = co_await state->client->send(std::move(retry));
      if (!fallback) co_return fail(ProxyError::upstream("Fallback to remote failed: " + fallback.error().text));
      const int status = (*fallback)->status();
      if (status >= 200 && status <= 299) {
        log::error(log::kServer, "Fallback to remote succeeded: status={}", http::status_text(status));
        state->usage.record_rate_limits(label, (*fallback)->headers());
        co_return relay(state, std::move(*fallback), label, profile, false);
      }
      // Unlike after a failed connection, a non-2xx answer here is read whole and returned as
      // plain JSON with its own status, not as an event stream.
      auto failed = co_await (*fallback)->read_all();
      std::string failed_body = failed ? std::move(*failed) : std::string();
      log::error(log::kServer, "Fallback to remote failed: status={} body={}", http::status_text(status),
                 lossy_utf8(failed_body));
      co_return json_response(status, std::move(failed_body));
    }
    if (overflow) {
      log::error(log::kServer, "Context overflow on explicit local request (model={}) \xe2\x80\x94 not falling back", label);
    }
    // Reached by an explicit local request and by a 400 that is no overflow: the local server's
    // answer goes back unchanged.
    co_return json_response(400, std::move(body));
  }

  // A remote first call.
  const routing::UpstreamTarget target = routing::resolve_upstream(config, label, token);
  const routing::UpstreamAuth auth = routing::upstream_auth(target, client_authorization);
  // No local routing took place here, so the request still has the client's model and messages.
  auto sent = co_await state->client->send(remote_call(target, auth, request, gone));
  if (!sent) {
    const http::ClientError& e = sent.error();
    if (e.client_gone) {
      log::debug(log::kServer, "Client went away (model={}): stream call ended", label);
      co_return fail(ProxyError::upstream("Failed to call upstream: " + e.text));
    }
    log::error(log::kServer,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode={}): {} | debug: {}",
               label, elapsed(), bytes, e.connect, e.timeout, e.body, e.decode, e.with_causes(), e.detail);
    // The co_await only fetches this coroutine's executor; the client's error does not depend on
    // what the probe finds. A departed client returned above and starts none.
    start_probe(co_await asio::this_coro::executor, probe_address(target.url));
    co_return fail(ProxyError::upstream("Failed to call upstream: " + e.text));
  }
  // Recorded whatever the status, so the limits sent with a 429 show up in the statistics too.
  state->usage.record_rate_limits(label, (*sent)->headers());
  if ((*sent)->status() < 200 || (*sent)->status() > 299) {
    log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={} local={})",
               http::status_text((*sent)->status()), label, false);
  }
  co_return relay(state, std::move(*sent), label, profile, false);
}

}  // namespace corvanth::server
