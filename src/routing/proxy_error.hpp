// routing/proxy_error.hpp: the service's error value. Sixteen kinds, each
// with a display text, an HTTP status and an error code. A plain value,
// returned (never thrown) and owned by the request that raised it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/os_error.hpp"
#include "config/config_error.hpp"

namespace corvanth::routing {

// An outbound HTTP failure as the service reports it: the client's one-line
// text and the texts of its underlying causes, outermost first.
struct HttpFailure {
  std::string text;
  std::vector<std::string> causes;
  // The text followed by " → cause" for each cause (for log lines).
  std::string with_causes() const;
};

class ProxyError {
 public:
  enum class Kind {
    Config, Http, Json, Llm, Intent, Image, Io, Timeout,
    InvalidRequest, Upstream, Unauthorized, Routing, ToolExecution, LoopDetected,
    RateLimited, Forbidden, Unavailable,
  };

  static ProxyError config(config::ConfigError e) { return ProxyError(Kind::Config, std::move(e)); }
  static ProxyError http(HttpFailure e) { return ProxyError(Kind::Http, std::move(e)); }
  static ProxyError io(OsError e) { return ProxyError(Kind::Io, std::move(e)); }
  // Json and the message kinds carry a text.
  static ProxyError message(Kind k, std::string text) { return ProxyError(k, std::move(text)); }
  static ProxyError unauthorized() { return message(Kind::Unauthorized, "Invalid or missing API key"); }
  static ProxyError upstream(std::string text) { return message(Kind::Upstream, std::move(text)); }
  // A limit of the caller's: when the request would pass, in whole seconds.
  static ProxyError rate_limited(std::string text, std::uint64_t retry_after_secs) {
    return ProxyError(Kind::RateLimited, Limited{std::move(text), retry_after_secs});
  }

  // Adds what was being done to the debug form ("while binding ...").
  ProxyError during(std::string what) && {
    during_ = std::move(what);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // Seconds until the request would pass (a 429's `retry-after`); none: not said.
  std::optional<std::uint64_t> retry_after_secs() const {
    if (const auto* l = std::get_if<Limited>(&payload_)) return l->retry_after_secs;
    return std::nullopt;
  }
  // The payload's own text.
  std::string payload_text() const;
  // Kind(payload debug form), as start-up failures print it:
  // Config(Validation("Invalid bind address: ...")), Io(Os { ... }).
  std::string debug() const;

 private:
  // A limit's refusal: its text, and when the request would pass. (In the
  // payload, so that the error, which every request's frames hold, stays
  // its size.)
  struct Limited {
    std::string text;
    std::uint64_t retry_after_secs;
  };
  using Payload = std::variant<std::string, config::ConfigError, HttpFailure, OsError, Limited>;
  ProxyError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
  std::string during_;
};

int status_of(const ProxyError& e);
std::string_view code_of(const ProxyError& e);
// The display text: "Unauthorized: Invalid or missing API key".
std::string to_text(const ProxyError& e);
// The JSON error body: {"error":{"code":"...","message":"..."}}.
std::string error_body(const ProxyError& e);

}  // namespace corvanth::routing
