// server/edge/router.hpp: the routes (every method): the dialects' paths from
// their registry, the small endpoints, and the cross-origin layer around
// them.
#pragma once
#include <map>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/state/app_state.hpp"

namespace corvanth::server {

// What answers /admin/reload (the service's, which owns the reloading).
using AdminEndpoint =
    std::function<boost::asio::awaitable<http::Response>(std::shared_ptr<const AppState>, http::Request)>;

// The handler given to the HTTP server.
// Each request takes the configuration's current generation when it starts.
http::Handler make_router(std::shared_ptr<LiveState> live, AdminEndpoint admin);

http::Response health_response();
http::Response models_response(const config::Config& config);
// `limits`: profiles' use as a shared store holds it; the others' from this
// process.
http::Response stats_response(const AppState& state, std::map<std::string, LimitsReport, std::less<>> limits = {});

// Whether a Host (or :authority) value names this machine: localhost,
// 127.x.y.z or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace corvanth::server
