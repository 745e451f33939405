#include "server/edge/router.hpp"

#include <set>

#include "api/json/writer.hpp"
#include "routing/upstream.hpp"
#include "server/edge/dashboard.hpp"
#include "common/socket_address.hpp"
#include "server/edge/registry.hpp"
#include "server/pipeline/pipeline.hpp"

namespace corvanth::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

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

asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request req) {
  const std::string_view path = req.path();
  if (const DialectRoute* dialect = find_dialect_route(path)) {
    co_return co_await handle_dialect(state, *dialect, std::move(req));
  }
  if (path == "/v1/models") co_return models_response(state->config);
  if (path == "/health") co_return health_response();
  if (path == "/stats") {
    if (!state->shared) co_return stats_response(*state);
    // The limits' use as Redis holds it, for every replica; this process's
    // own count for a profile Redis could not tell of.
    std::map<std::string, LimitsReport, std::less<>> shared;
    for (const config::ApiKeyProfile& p : state->config.api_key_profiles) {
      if (!p.limits) continue;
      if (auto r = co_await state->shared->report(p.name, *p.limits)) shared.emplace(p.name, std::move(*r));
    }
    co_return stats_response(*state, std::move(shared));
  }
  http::Response not_found;
  not_found.status = 404;
  co_return not_found;
}

// The dashboard, the request log, the metrics and the status line. They are
// for this machine's own tools and pages: no cross-origin reads.
std::optional<http::Response> observation_route(const AppState& state, const http::Request& req) {
  const std::string_view path = req.path();
  if (path == "/metrics") return metrics_response(state);
  if (path == "/requests") return requests_response(state, req);
  if (path == "/requests/stream") return requests_feed(state, req);
  if (path == "/status/line") return status_line_response(state);
  if (path == "/" || path.starts_with("/dashboard/")) return dashboard_response(path);
  return std::nullopt;
}

// An answer already made.
asio::awaitable<http::Response> answered(http::Response r) { co_return r; }

// Every path but the admin endpoint: the cross-origin layer (OPTIONS is a
// preflight on any path), the observation pages, and the routes.
asio::awaitable<http::Response> serve_request(std::shared_ptr<const AppState> state, http::Request req) {
  if (req.method == "OPTIONS") co_return preflight();
  if (auto own = observation_route(*state, req)) co_return std::move(*own);
  http::Response res = co_await route(state, std::move(req));
  add_cors(res);
  co_return res;
}

}  // namespace

http::Response health_response() {
  return json_response(200, R"({"service":"corvanth","status":"healthy","version":"0.1.0"})");
}

http::Response models_response(const config::Config& config) {
  std::string out;
  api::JsonWriter j(out);
  j.begin_object().key("data").begin_array();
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

namespace {

// Each pooled upstream's state, its calls, failures and retries, and each
// key's (by position: never the key).
std::map<std::string, std::string, std::less<>> pools_health(const AppState& state) {
  std::map<std::string, std::string, std::less<>> out;
  if (!state.pools) return out;
  const auto until = [](api::JsonWriter& j, const std::optional<std::int64_t>& ms) {
    j.key("until");
    if (ms) {
      j.string(utc_time(*ms));
    } else {
      j.null();
    }
  };
  for (const UpstreamPools::UpstreamState& u : state.pools->report(UpstreamPools::Clock::now(), unix_ms_now())) {
    std::string json;
    api::JsonWriter j(json);
    j.begin_object().member_u64("calls", u.calls).member_u64("failures", u.failures).key("keys").begin_array();
    for (std::size_t k = 0; k < u.keys.size(); ++k) {
      const UpstreamPools::KeyState& key = u.keys[k];
      j.begin_object().member_u64("calls", key.calls).member_u64("failures", key.failures);
      j.member_u64("in_flight", key.in_flight).member_u64("key", k + 1).member("state", key.state);
      until(j, key.until_unix_ms);
      j.end_object();
    }
    j.end_array().member_u64("retries", u.retries).member("state", u.state);
    until(j, u.until_unix_ms);
    j.end_object();
    out.emplace(u.name, std::move(json));
  }
  return out;
}

}  // namespace

http::Response stats_response(const AppState& state, std::map<std::string, LimitsReport, std::less<>> limits) {
  const std::uint64_t processed = state.requests_processed->value();
  const std::int64_t now = unix_ms_now();
  for (const config::ApiKeyProfile& p : state.config.api_key_profiles) {
    if (p.limits && !limits.contains(p.name)) limits.emplace(p.name, state.limiter->report(p.name, *p.limits, now));
  }
  return json_response(200, stats_json(state.config, processed, state.usage->snapshot(), load_status(state), limits,
                                       pools_health(state)));
}

// Asked on every request: plain loops over the few bytes of a Host value,
// no parser, no allocation.
bool is_loopback_host(std::string_view host) {
  // The name or address without its port.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1 || !all_decimal_digits(rest.substr(1)))) return false;
    return host.substr(0, close + 1) == "[::1]";
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || !all_decimal_digits(port)) return false;
    host = host.substr(0, colon);
  }
  if (iequals(host, "localhost") || iequals(host, "localhost.")) return true;
  // 127.0.0.0/8, written as four decimal parts of 1 to 3 digits, each at
  // most 255.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    std::size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view part = host.substr(at, dot - at);
    if (part.empty() || part.size() > 3 || !all_decimal_digits(part)) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

http::Handler make_router(std::shared_ptr<LiveState> live, AdminEndpoint admin) {
  // A listener on loopback serves this machine only: a request naming
  // another host is a page of another site that had its name resolve to
  // 127.0.0.1 (DNS rebinding), and is refused. The address is a start
  // setting (a reload keeps it).
  const auto bind = parse_socket_address(live->get()->config.server.bind);
  const bool loopback = bind && bind->is_loopback();
  // Not a coroutine itself: each branch hands back the awaitable of the
  // one that answers, so no request carries the frame of another's path.
  return [live = std::move(live), admin = std::move(admin), loopback](http::Request req) -> asio::awaitable<http::Response> {
    if (loopback) {
      if (auto host = req.header("host"); host && !is_loopback_host(*host)) {
        return answered(json_response(
            421, R"({"error":{"code":"MISDIRECTED_REQUEST","message":"This gateway answers only to localhost, 127.0.0.1 or [::1]"}})"));
      }
    }
    std::shared_ptr<const AppState> state = live->get();
    if (req.path() == "/admin/reload") return admin(std::move(state), std::move(req));
    return serve_request(std::move(state), std::move(req));
  };
}

}  // namespace corvanth::server
