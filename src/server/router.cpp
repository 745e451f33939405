/*
 * Answers each request by its exact path and puts the cross-origin headers on the answer. The
 * handler from make_router settles OPTIONS itself and passes the rest to route, which picks a
 * small JSON endpoint, the chat route or a bare 404. A chat request goes through read_chat_body
 * first, and only a parsed one reaches handle_chat_completions. Rejections of the body are plain
 * text, while errors from the chat handler become JSON through to_response.
 */
#include "server/router.hpp"

#include <set>

#include "api/chat_request.hpp"
#include "api/json_writer.hpp"
#include "routing/upstream.hpp"
#include "server/chat.hpp"

namespace corvanth::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

http::Response text_response(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

// Runs last, on the finished answer, so a 404 or a rejected body carries the headers as well; a
// browser would otherwise hide the status and the text from the calling page.
void add_cors(http::Response& r) {
  r.set_header("access-control-allow-origin", "*");
  r.headers.push_back({"vary", std::string(kVary)});
}

http::Response preflight() {
  http::Response r;
  r.status = 200;
  add_cors(r);
  r.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
  r.headers.push_back({"access-control-allow-headers", "*"});
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return http::name_equals(a, b); }

// The body checks of the chat route, in order; a rejection or the request.
std::variant<http::Response, api::ChatCompletionRequest> read_chat_body(const http::Request& req) {
  // The content type is checked before the body's state: a body that is both too large and not
  // declared as JSON gets 415, not 413.
  if (!is_json_content_type(req.header("content-type"))) {
    return text_response(415, "Expected request with `Content-Type: application/json`");
  }
  if (req.body_state == http::Request::Body::TooLarge) {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (req.body_state == http::Request::Body::Failed) {
    return text_response(400, "Failed to buffer the request body: " + req.body_error);
  }
  auto parsed = api::read_chat_request(req.body);
  if (!parsed) {
    const api::ReadError& e = parsed.error();
    // Only a syntax error gives 400; every other kind of read error gives 422.
    if (e.kind == api::ReadError::Kind::Syntax) {
      return text_response(400, "Failed to parse the request body as JSON: " + e.text());
    }
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + e.text());
  }
  return std::move(*parsed);
}

// Both arguments are taken by value: they live in the coroutine's frame, so they stay valid while
// the chat handler is suspended.
asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request req) {
  const std::string_view path = req.path();
  if (path == "/v1/chat/completions") {
    auto body = read_chat_body(req);
    if (auto* rejection = std::get_if<http::Response>(&body)) co_return std::move(*rejection);
    // The headers and the departure are moved out of the request, so neither may be read after
    // this call.
    auto result = co_await handle_chat_completions(
        state, std::move(std::get<api::ChatCompletionRequest>(body)), std::move(req.headers),
        std::move(req.departure));
    if (!result) co_return to_response(result.error());
    co_return std::move(*result);
  }
  if (path == "/v1/models") co_return models_response(state->config);
  if (path == "/health") co_return health_response();
  if (path == "/stats") co_return stats_response(*state);
  http::Response not_found;
  not_found.status = 404;
  co_return not_found;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  // Parameters are cut off before the comparison: `application/json; charset=utf-8` leaves
  // `application/json`. Without a semicolon, find gives npos and the whole value is kept.
  std::string_view essence = trim(value->substr(0, value->find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = trim(essence.substr(0, slash));
  const std::string_view subtype = trim(essence.substr(slash + 1));
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The suffix needs something before it, so a bare `+json` is no match. The length check also
  // keeps the offset from wrapping below zero.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

http::Response to_response(const routing::ProxyError& error) {
  return json_response(routing::status_of(error), routing::error_body(error));
}

http::Response health_response() {
  return json_response(200, R"({"service":"corvanth","status":"healthy","version":"0.1.0"})");
}

http::Response models_response(const config::Config& config) {
  std::string out;
  api::JsonWriter j(out);
  j.begin_object().key("data").begin_array();
  // The views point into the configuration, which outlives this call, so no id is copied. The
  // first owner of an id wins: a model named both locally and by an upstream is listed once, as
  // corvanth-local.
  std::set<std::string_view> seen;
  auto add = [&](std::string_view id, std::string_view owner) {
    if (!seen.insert(id).second) return;
    j.begin_object().member_u64("created", 1700000000).member("id", id).member("object", "model");
    j.member("owned_by", owner).end_object();
  };
  add(config.llm.model, "corvanth-local");
  for (const config::UpstreamConfig& u : config.upstreams) {
    for (const std::string& m : u.models) add(m, u.name);
  }
  j.end_array().member("object", "list").end_object();
  return json_response(200, std::move(out));
}

http::Response stats_response(const AppState& state) {
  // The count and the usage are two separate reads, not one joint snapshot.
  const std::uint64_t processed = state.requests_processed.value();
  return json_response(200, stats_json(state.config, processed, state.usage.snapshot()));
}

http::Handler make_router(std::shared_ptr<const AppState> state) {
  // The state is captured in the handler object, not in the coroutine's frame, so the handler has
  // to outlive the requests it started; route gets its own copy of the pointer.
  return [state = std::move(state)](http::Request req) -> asio::awaitable<http::Response> {
    // The cross-origin layer: OPTIONS is a preflight on any path.
    if (req.method == "OPTIONS") co_return preflight();
    http::Response res = co_await route(state, std::move(req));
    add_cors(res);
    co_return res;
  };
}

}  // namespace corvanth::server
