// server/app_state.hpp: what every request handler shares. Created once at
// start-up and never replaced; only the two counters change, each behind its
// own lock.
#pragma once
#include <memory>

#include "config/config.hpp"
#include "http/client/client.hpp"
#include "server/usage.hpp"

namespace corvanth::server {

struct AppState {
  config::Config config;
  std::shared_ptr<http::Client> client;  // shared by local and remote calls
  mutable RequestCounter requests_processed;  // internally locked
  mutable UsageStats usage;  // internally locked
};

}  // namespace corvanth::server
