// server/lifecycle/admin.hpp: POST /admin/reload, the endpoint that reloads
// the configuration file on request.
#pragma once
#include <memory>

#include "server/edge/router.hpp"

namespace corvanth::server {

class Reloader;

// The endpoint, reloading with `reloader` (none: the configuration did not
// come from a file, and the endpoint says so).
AdminEndpoint admin_endpoint(std::weak_ptr<Reloader> reloader);

}  // namespace corvanth::server
