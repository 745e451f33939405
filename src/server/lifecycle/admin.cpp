#include "server/lifecycle/admin.hpp"

#include "api/json/writer.hpp"
#include "common/socket_address.hpp"
#include "routing/upstream.hpp"
#include "server/dialect/dialect.hpp"
#include "server/lifecycle/reload.hpp"

namespace corvanth::server {
namespace {

namespace asio = boost::asio;

// The authority (host and port) of an Origin value: what follows "//".
std::string_view origin_authority(std::string_view origin) {
  const std::size_t at = origin.find("//");
  return at == std::string_view::npos ? origin : origin.substr(at + 2);
}

// POST /admin/reload. With profiles configured it takes a profile's key (as
// a Bearer token or x-api-key); without them it is there only when the
// gateway listens on loopback. A browser's cross-site request (an Origin
// other than the gateway's own) is refused, and it sends no cross-origin
// headers.
asio::awaitable<http::Response> admin_reload(std::weak_ptr<Reloader> weak, std::shared_ptr<const AppState> held,
                                             http::Request req) {
  const AppState& state = *held;
  const config::Config& config = state.config;
  if (config.api_key_profiles.empty()) {
    const auto bind = parse_socket_address(config.server.bind);
    if (!bind || !bind->is_loopback()) {
      http::Response r;
      r.status = 404;
      co_return r;
    }
  } else {
    std::vector<routing::HeaderView> views;
    for (const http::Header& h : req.headers) views.push_back({h.name, h.value});
    std::optional<std::string_view> key = routing::bearer_token(routing::client_authorization(views));
    if (!key) key = visible_header(req.headers, "x-api-key");
    if (auto who = routing::authenticate(config, key); !who) co_return to_response(who.error());
  }
  if (req.method != "POST") {
    http::Response r = to_response(routing::ProxyError::message(routing::ProxyError::Kind::InvalidRequest,
                                                                "Use POST to reload the configuration"));
    r.status = 405;
    r.headers.push_back({"allow", "POST"});
    co_return r;
  }
  if (auto origin = req.header("origin"); origin && origin_authority(*origin) != req.header("host").value_or("")) {
    co_return json_response(403, R"({"error":{"code":"FORBIDDEN","message":"Cross-site reload refused"}})");
  }
  const std::shared_ptr<Reloader> reloader = weak.lock();
  if (!reloader) {
    co_return json_response(409, R"({"error":{"code":"NO_CONFIG_FILE","message":"The configuration did not come from a file"}})");
  }
  const Reloader::Outcome outcome = co_await reloader->reload_off_workers("POST /admin/reload");
  std::string out;
  api::JsonWriter j(out);
  if (!outcome.loaded) {
    j.begin_object().key("error").begin_object().member("code", "CONFIG_INVALID").member("message", outcome.error);
    j.end_object().member_u64("generation", outcome.generation).end_object();
    co_return json_response(422, std::move(out));
  }
  j.begin_object().member("changes", outcome.changes).member_u64("generation", outcome.generation);
  j.member_bool("reloaded", true).end_object();
  co_return json_response(200, std::move(out));
}

}  // namespace

AdminEndpoint admin_endpoint(std::weak_ptr<Reloader> reloader) {
  return [reloader = std::move(reloader)](std::shared_ptr<const AppState> state, http::Request req) {
    return admin_reload(reloader, std::move(state), std::move(req));
  };
}

}  // namespace corvanth::server
