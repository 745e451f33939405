// server/dialect/relayed_headers.hpp: the upstream's headers a client gets
// with the answer: its rate-limit headers always, its retry-after headers
// when it refused or failed.
#pragma once
#include <span>
#include <vector>

#include "http/message.hpp"

namespace corvanth::server {

// Appends to `out` the upstream's x-ratelimit-* and x-request-limit* headers
// whose values are visible ASCII, names lower-cased, in the order received;
// returns those it appended (for record_rate_limits).
std::span<const http::Header> add_rate_limit_headers(const std::vector<http::FieldView>& headers,
                                                     std::vector<http::Header>& out);

// Appends the upstream's retry-after and retry-after-ms headers (names
// lower-cased, visible ASCII values) when `status` is 429 or 5xx: clients back
// off by them. They are not recorded in /stats.
void add_retry_after_headers(int status, const std::vector<http::FieldView>& headers, std::vector<http::Header>& out);

}  // namespace corvanth::server
