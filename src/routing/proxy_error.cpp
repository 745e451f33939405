/*
 * Maps an error's kind to its HTTP status, code and message prefix through one constant table, and
 * renders its payload in two forms. The JSON body joins the kind's code with a message made of the
 * prefix and the plain payload text. The debug form wraps the payload in the kind's name and adds
 * detail that the body leaves out.
 */
#include "routing/proxy_error.hpp"

#include <fmt/format.h>

#include "api/json/writer.hpp"
#include "common/quoted.hpp"

namespace corvanth::routing {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view display;  // the prefix before the payload's text
  int status;
  std::string_view code;
};

const KindInfo& info(ProxyError::Kind k) {
  // Indexed by the numeric value of the kind, so the rows must keep the order of ProxyError::Kind:
  // a row out of place gives a kind another's status and code.
  static constexpr KindInfo kinds[] = {
      {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
      {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
      {"Json", "JSON error: ", 400, "JSON_ERROR"},
      {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
      {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
      {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
      {"Io", "IO error: ", 500, "IO_ERROR"},
      {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
      {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
      {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
      {"Unauthorized", "Unauthorized: ", 401, "UNAUTHORIZED"},
      {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
      {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
      {"LoopDetected", "Loop detected: ", 508, "LOOP_DETECTED"},
      {"RateLimited", "Rate limited: ", 429, "RATE_LIMITED"},
      {"Forbidden", "Forbidden: ", 403, "FORBIDDEN"},
      {"Unavailable", "Service unavailable: ", 503, "SERVICE_UNAVAILABLE"},
  };
  return kinds[static_cast<int>(k)];
}

}  // namespace

// The bytes are a UTF-8 right arrow: text "a" with causes "b" and "c" gives "a → b → c"; without
// causes the text stands alone.
std::string HttpFailure::with_causes() const {
  std::string out = text;
  for (const std::string& c : causes) out += " \xe2\x86\x92 " + c;
  return out;
}

std::string ProxyError::payload_text() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return p;
        } else if constexpr (std::is_same_v<T, HttpFailure> || std::is_same_v<T, Limited>) {
          // An HttpFailure's causes are left out here, and so out of to_text and error_body;
          // debug() adds them.
          return p.text;
        } else {
          // Any other payload type must offer both text() and debug(), or the visitors do not
          // compile.
          return p.text();
        }
      },
      payload_);
}

std::string ProxyError::debug() const {
  const std::string_view name = info(kind_).name;
  std::string out = std::visit(
      [&](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return fmt::format("{}({})", name, quoted_form(p));
        } else if constexpr (std::is_same_v<T, Limited>) {
          return fmt::format("{}({})", name, quoted_form(p.text));
        } else if constexpr (std::is_same_v<T, HttpFailure>) {
          return fmt::format("{}({})", name, quoted_form(p.with_causes()));
        } else {
          return fmt::format("{}({})", name, p.debug());
        }
      },
      payload_);
  // Follows the closing parenthesis, and appears in this form only.
  if (!during_.empty()) out.append(" ").append(during_);
  return out;
}

int status_of(const ProxyError& e) { return info(e.kind()).status; }

std::string_view code_of(const ProxyError& e) { return info(e.kind()).code; }

std::string to_text(const ProxyError& e) {
  return std::string(info(e.kind()).display) + e.payload_text();
}

// For example {"error":{"code":"RATE_LIMITED","message":"Rate limited: slow down"}}; the status is
// not in the body and comes from status_of.
std::string error_body(const ProxyError& e) {
  std::string out;
  api::JsonWriter j(out);
  j.begin_object().key("error").begin_object();
  j.member("code", code_of(e)).member("message", to_text(e));
  j.end_object().end_object();
  return out;
}

}  // namespace corvanth::routing
