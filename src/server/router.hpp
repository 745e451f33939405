// server/router.hpp: exact-path routes (every method), the cross-origin layer
// around them, the small endpoints, the chat body checks and the JSON error
// answer of a ProxyError.
#pragma once
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "routing/proxy_error.hpp"
#include "server/app_state.hpp"

namespace corvanth::server {

// The handler given to the HTTP server.
// Each request takes the configuration's current generation when it starts.
http::Handler make_router(std::shared_ptr<LiveState> live);

// The answer for a ProxyError: its status, content-type application/json and
// {"error":{"code":...,"message":...}}.
http::Response to_response(const routing::ProxyError& error);

http::Response health_response();
http::Response models_response(const config::Config& config);
http::Response stats_response(const AppState& state);

// Whether a Host (or :authority) value names this machine: localhost,
// 127.x.y.z or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

// True for application/json and application/*+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value);

}  // namespace corvanth::server
