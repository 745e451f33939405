/*
 * Holds what the dialects share at the edges of the pipeline: building JSON and plain-text
 * answers, refusing bodies that cannot be read, and filtering header values. refuse_body relies on
 * is_json_content_type and on the body state already set in the request.
 */
#include "server/dialect/dialect.hpp"

#include "common/quoted.hpp"

namespace corvanth::server {
namespace {

http::Response typed_response(int status, std::string_view content_type, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

}  // namespace

http::Response json_response(int status, std::string body) {
  return typed_response(status, "application/json", std::move(body));
}

http::Response text_response(int status, std::string body) {
  return typed_response(status, "text/plain; charset=utf-8", std::move(body));
}

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  // Without a ';' find gives npos and substr keeps the whole value. "Application/LD+JSON;
  // charset=utf-8" leaves "Application/LD+JSON", which passes because both parts are compared
  // without regard to case.
  std::string_view essence = trim_blanks(value->substr(0, value->find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = trim_blanks(essence.substr(0, slash));
  const std::string_view subtype = trim_blanks(essence.substr(slash + 1));
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The size test keeps the subtraction from wrapping and refuses a bare "+json" with nothing
  // before it.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::string tools_left_out(std::string_view lead, const std::vector<std::string>& tools) {
  std::string out;
  if (tools.empty()) return out;
  out = lead;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted_form(tools[i]);
  }
  return out;
}

http::Response to_response(const routing::ProxyError& error) {
  return json_response(routing::status_of(error), routing::error_body(error));
}

// The order fixes which refusal wins: an oversized body sent as text/plain gets 415, not 413.
std::optional<BodyRefusal> refuse_body(const http::Request& req) {
  if (!is_json_content_type(req.header("content-type"))) {
    return BodyRefusal{415, "Expected request with `Content-Type: application/json`"};
  }
  if (req.body_state == http::Request::Body::TooLarge) {
    return BodyRefusal{413, "Failed to buffer the request body: length limit exceeded"};
  }
  if (req.body_state == http::Request::Body::Failed) {
    return BodyRefusal{400, "Failed to buffer the request body: " + req.body_error};
  }
  return std::nullopt;
}

std::optional<std::string_view> visible_header(const std::vector<http::Header>& headers, std::string_view name) {
  auto v = http::find_header(headers, name);
  // A value with other bytes is treated like a missing header, so callers need only one check.
  return v && is_visible_ascii(*v) ? v : std::nullopt;
}
std::optional<std::string_view> visible_header(const std::vector<http::FieldView>& headers, std::string_view name) {
  auto v = http::find_header(headers, name);
  return v && is_visible_ascii(*v) ? v : std::nullopt;
}

// The default ignores the headers and accepts only a bearer token; a dialect whose clients send
// the key elsewhere overrides it.
std::optional<std::string_view> Dialect::caller_key(const std::vector<http::Header>&,
                                                   std::optional<std::string_view> authorization) const {
  return routing::bearer_token(authorization);
}

}  // namespace corvanth::server
