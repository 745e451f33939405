// server/edge/dashboard.hpp: what shows the gateway at work: the dashboard page
// (built into the binary), the request log as JSON and as a live event
// stream, the Prometheus metrics and the one-line status.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "server/state/app_state.hpp"

namespace corvanth::server {

struct DashboardFile {
  std::string_view path;  // where it is served
  std::string_view kind;  // "html", "js" or "css"
  std::string_view data;
};
// Generated at build time from web/.
const std::vector<DashboardFile>& dashboard_files();

// The dashboard's file served at `path`, if there is one.
std::optional<http::Response> dashboard_response(std::string_view path);

// GET /requests[?limit=N]: {"requests":[...]}, newest first.
http::Response requests_response(const AppState& state, const http::Request& req);
// GET /requests/stream[?after=N]: each record as it finishes, as an event
// (`id`, `event: request`, `data`); Last-Event-ID resumes too. Without
// either, the stream starts with the next record.
http::Response requests_feed(const AppState& state, const http::Request& req);
// GET /metrics: the Prometheus text exposition.
http::Response metrics_response(const AppState& state);
// GET /status/line: "corvanth ▸ local 12 · remote 30 · fallback 1 · 45k tok local".
http::Response status_line_response(const AppState& state);

// 12 -> "12", 1234 -> "1.2k", 45678 -> "46k", 1234567 -> "1.2M".
std::string short_count(std::uint64_t n);

}  // namespace corvanth::server
