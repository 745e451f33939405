// server/app_state.hpp: what every request handler shares. Created once at
// start-up and never replaced; only the counters and the observer change, each
// behind its own locks.
#pragma once
#include <memory>

#include "config/config.hpp"
#include "http/client/client.hpp"
#include "server/observe.hpp"
#include "server/usage.hpp"

namespace corvanth::server {

struct AppState {
  config::Config config;
  std::shared_ptr<http::Client> client;  // shared by local and remote calls
  mutable RequestCounter requests_processed;  // internally locked
  mutable UsageStats usage;  // internally locked
  // The request log and the metrics; sharded per worker thread.
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
};

}  // namespace corvanth::server
