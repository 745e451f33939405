// server/dialect/dialect.hpp: the API a client speaks, at the edges of the chat
// pipeline. A dialect reads its request body into the internal request and
// writes the pipeline's answers back in its own form: a whole answer, an
// error, and the events of a stream. Everything between (authentication,
// classification, the budget, the upstream choice, fallback, accounting)
// sees only the internal request. Dialects are stateless and shared.
#pragma once
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/chat/request.hpp"
#include "http/message.hpp"
#include "routing/proxy_error.hpp"
#include "routing/upstream.hpp"

namespace corvanth::server {

// Rewrites an upstream's event stream (chat-completions events) into a
// dialect's events, chunk by chunk, holding only what an unfinished event
// needs.
class EventTranslator {
 public:
  virtual ~EventTranslator() = default;
  // Appends to `out` what the chunk completes.
  virtual void feed(std::string_view chunk, std::string& out) = 0;
  // Appends what the end of a complete stream adds.
  virtual void finish(std::string& out) = 0;
  // Appends the dialect's error event: the upstream broke off after the
  // first byte reached the client.
  virtual void fail(std::string_view message, std::string& out) = 0;
  // The token counts of the chat stream, once it said them (the relay
  // records them; it reads no events itself when translating).
  virtual std::optional<api::TokenUsage> usage() const = 0;
  // Whether the chat stream said it ended ("[DONE]"): its tail may go out
  // without waiting for the upstream to close.
  virtual bool done() const = 0;
  // Whether the chat stream told its end in any way (a finish reason, or
  // "[DONE]"): a stream that ends at the upstream's close without it was
  // cut short. By default a stream is not judged: it ends as it came.
  virtual bool told_end() const { return true; }
  // The error the upstream told inside the stream, once the translator has
  // written its error event (nothing may follow it); empty: none.
  virtual std::string_view failed() const { return {}; }
  // The content type of what it writes.
  virtual std::string_view content_type() const { return "text/event-stream"; }
};

// The EventTranslator of a dialect's own stream translator `T` (feed,
// finish, fail, usage), made from the arguments its constructor takes.
template <class T>
class TranslatorOf final : public EventTranslator {
 public:
  template <class... A>
  explicit TranslatorOf(A&&... args) : t_(std::forward<A>(args)...) {}
  void feed(std::string_view chunk, std::string& out) override { t_.feed(chunk, out); }
  void finish(std::string& out) override { t_.finish(out); }
  void fail(std::string_view message, std::string& out) override { t_.fail(message, out); }
  std::optional<api::TokenUsage> usage() const override { return t_.usage(); }
  bool done() const override { return t_.done(); }
  bool told_end() const override {
    if constexpr (requires { t_.told_end(); }) {
      return t_.told_end();
    } else {
      return true;
    }
  }
  std::string_view failed() const override {
    if constexpr (requires { t_.failed(); }) {
      return t_.failed();
    } else {
      return {};
    }
  }
  std::string_view content_type() const override {
    if constexpr (requires { t_.content_type(); }) {
      return t_.content_type();
    } else {
      return "text/event-stream";
    }
  }

 private:
  T t_;
};

// What a dialect read from a request body. The pipeline carries it whole
// and gives it back to the same dialect with each answer (Asked).
struct ReadRequest {
  api::ChatCompletionRequest request;
  // Said once (WARN) when the request is translated: what the translation
  // leaves out. Empty when nothing is.
  std::string translation_loss = {};
  // Set: why the request cannot be translated at all. It then goes only to
  // an upstream that speaks its dialect, and is refused (400) with this text
  // wherever else it would go.
  std::string untranslatable = {};
  // The caller's key when the URL carries it (Gemini's `?key=`), for a
  // client that sends none in its headers.
  std::optional<std::string> url_key = std::nullopt;
  // What a native upstream is asked at, after its base URL (a path, and a
  // query after '?'); empty: the dialect's native_path().
  std::string native_target = {};
  // What the dialect keeps of the request for writing its answers (custom
  // tools, a stream's form): its own type, which the pipeline never looks
  // into. Read it back with Asked::own<T>().
  std::any own = {};
};

// What an answer answers: what the dialect read, and what the pipeline
// learned on the way.
struct Asked {
  const ReadRequest& read;
  // Most a translated stream may hold for its final event
  // (server.max_translated_stream_bytes).
  std::size_t max_held_bytes = 8u << 20;
  // The upstream's Retry-After when it refused (seconds, as it came).
  std::optional<std::string_view> retry_after = std::nullopt;

  const api::ChatCompletionRequest& request() const { return read.request; }
  // The dialect's own part of what it read; none when it kept nothing of
  // type T.
  template <class T>
  const T* own() const {
    return std::any_cast<T>(&read.own);
  }
};

class Dialect {
 public:
  virtual ~Dialect() = default;
  // The first words of the request's log line ("Chat completion request").
  virtual std::string_view name() const = 0;
  // The internal request, or the answer that refuses the body.
  // `path_model`: what the route's "{model}" matched; empty when its path
  // carries no model.
  virtual std::variant<http::Response, ReadRequest> read(const http::Request& request,
                                                         std::string_view path_model) const = 0;
  // The caller's key for authentication and profile choice.
  virtual std::optional<std::string_view> caller_key(const std::vector<http::Header>& headers,
                                                     std::optional<std::string_view> authorization) const;
  // The key a request's URL names, for a dialect that takes one there
  // (Gemini's "?key="); asked when no header names one.
  virtual std::optional<std::string_view> url_key(std::string_view /*target*/) const { return std::nullopt; }
  // The client's answer for an upstream's whole chat-completions answer (a
  // completion, or the upstream's error body) and its status.
  virtual http::Response answer(const Asked& asked, int status, std::string upstream_body) const = 0;
  // The client's answer for the gateway's own error.
  virtual http::Response error(const routing::ProxyError& error) const = 0;
  // The translator of a stream's chat events; none relays them unchanged.
  virtual std::unique_ptr<EventTranslator> events(const Asked&) const { return nullptr; }

  // ---- the dialect spoken natively by some upstreams (passthrough)

  // The kind of upstream that speaks this dialect natively; none: none.
  // With a native upstream (one whose kind takes passthrough) as the remote
  // target, the client's body goes to it unchanged and its answer comes
  // back unchanged.
  virtual std::optional<routing::UpstreamApi> native_api() const { return std::nullopt; }
  // Appended to the upstream's base URL ("/messages").
  virtual std::string_view native_path() const { return {}; }
  // The kind whose first upstream serves a model no upstream lists, before
  // server.upstream_url; none: none.
  virtual std::optional<routing::UpstreamApi> preferred_api() const { return native_api(); }
  // Whether an upstream of this kind that does not speak the dialect takes
  // the translation (chat completions); when not, the request is refused.
  virtual bool translates_for(const routing::UpstreamKind& kind) const { return kind.chat_completions; }
  // The headers of a native call, from the client's, the target's and the
  // caller's key (wherever the client sent it).
  virtual void native_headers(const std::vector<http::Header>& /*client*/, const routing::UpstreamTarget& /*target*/,
                              std::optional<std::string_view> /*caller_key*/, std::vector<http::Header>& /*out*/) const {}
  // The upstream headers relayed on a native answer.
  virtual void native_answer_headers(int /*status*/, const std::vector<http::FieldView>& /*upstream*/,
                                     std::vector<http::Header>& /*out*/) const {}
  // The token counts of a whole native answer.
  virtual api::TokenUsage native_usage(std::string_view /*body*/) const { return {}; }
  // Reads one event of a native stream (its data payload) for its token
  // counts, into `usage` as the dialect's events tell them. True for the
  // event that ends the stream.
  virtual bool event_usage(std::string_view /*payload*/, api::TokenUsage& /*usage*/) const { return false; }

  // The input tokens of a request whose answer said none.
  virtual std::uint64_t estimate_input_tokens(const api::ChatCompletionRequest& request) const {
    return api::estimate_input_tokens(request);
  }
  // A token count asked of a target that does not speak the dialect: the
  // dialect's own estimate (count endpoints only).
  virtual http::Response count_estimate(const api::ChatCompletionRequest& /*request*/) const {
    http::Response r;
    r.status = 404;
    return r;
  }
};

// An answer with content-type application/json and the body as given.
http::Response json_response(int status, std::string body);

// Why a request body cannot be read at all: not JSON by its content type
// (415), too large (413), or broken off (400). Each dialect words it.
struct BodyRefusal {
  int status;
  std::string message;
};
std::optional<BodyRefusal> refuse_body(const http::Request& request);

// The header's value when it may go on to an upstream (visible ASCII).
std::optional<std::string_view> visible_header(const std::vector<http::Header>& headers, std::string_view name);
std::optional<std::string_view> visible_header(const std::vector<http::FieldView>& headers, std::string_view name);

// A plain-text refusal of a request (content-type text/plain; charset=utf-8).
http::Response text_response(int status, std::string body);

// The gateway's own answer for a ProxyError: its status, content-type
// application/json and {"error":{"code":...,"message":...}}.
http::Response to_response(const routing::ProxyError& error);

// What a translation leaves out of a request's tools: `lead` and the tools'
// names, quoted, comma-separated; empty when none is.
std::string tools_left_out(std::string_view lead, const std::vector<std::string>& tools);

// True for application/json and application/*+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value);

}  // namespace corvanth::server
