// server/dialect.hpp: the API a client speaks, at the edges of the chat
// pipeline. A dialect reads its request body into the internal request and
// writes the pipeline's answers back in its own form: a whole answer, an
// error, and the events of a stream. Everything between (authentication,
// classification, the budget, the upstream choice, fallback, accounting)
// sees only the internal request. Dialects are stateless and shared.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "api/chat_request.hpp"
#include "http/message.hpp"
#include "routing/proxy_error.hpp"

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
};

class Dialect {
 public:
  virtual ~Dialect() = default;
  // The internal request, or the answer that refuses the body.
  virtual std::variant<http::Response, api::ChatCompletionRequest> read(const http::Request& request) const = 0;
  // The client's answer for an upstream's whole answer (a chat-completions
  // body, or the upstream's error body) and its status.
  virtual http::Response answer(int status, std::string upstream_body) const = 0;
  // The client's answer for the gateway's own error.
  virtual http::Response error(const routing::ProxyError& error) const = 0;
  // The translator of a stream's events; none relays them unchanged.
  virtual std::unique_ptr<EventTranslator> events() const { return nullptr; }
};

// OpenAI chat completions: read as the internal request is, answered unchanged.
const Dialect& chat_completions_dialect();

// An answer with content-type application/json and the body as given.
http::Response json_response(int status, std::string body);

// A plain-text refusal of a request (content-type text/plain; charset=utf-8).
http::Response text_response(int status, std::string body);

}  // namespace corvanth::server
