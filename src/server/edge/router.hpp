// server/edge/router.hpp: the routes (every method): the dialects' paths from
// their registry, the small endpoints, and the cross-origin layer around
// them.
#pragma once
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/lifecycle/app_state.hpp"

namespace corvanth::server {

// The handler given to the HTTP server.
// Each request takes the configuration's current generation when it starts.
http::Handler make_router(std::shared_ptr<LiveState> live);

http::Response health_response();
http::Response models_response(const config::Config& config);
http::Response stats_response(const AppState& state);

// Whether a Host (or :authority) value names this machine: localhost,
// 127.x.y.z or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace corvanth::server
