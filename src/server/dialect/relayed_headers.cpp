/*
 * Picks out of an upstream's headers the few a client should see and appends lower-cased copies to
 * the caller's list, one function whatever the status and the other only for 429 and 5xx; values
 * that are not visible ASCII are dropped.
 */
#include "server/dialect/relayed_headers.hpp"

#include "common/quoted.hpp"

namespace corvanth::server {

namespace {

bool is_rate_limit_header(const http::FieldView& h) {
  const std::string_view name = h.name;
  // Most names fail on their first two bytes.
  if (name.size() < 12 || (name[0] | 0x20) != 'x' || name[1] != '-') return false;
  // substr clamps, so a name of 12 to 14 characters simply fails the 15-character comparison.
  return (iequals(name.substr(0, 12), "x-ratelimit-") ||
          iequals(name.substr(0, 15), "x-request-limit")) &&
         is_visible_ascii(h.value);
}

}  // namespace

std::span<const http::Header> add_rate_limit_headers(const std::vector<http::FieldView>& headers,
                                                     std::vector<http::Header>& out) {
  const std::size_t first = out.size();
  for (const http::FieldView& h : headers) {
    if (!is_rate_limit_header(h)) continue;
    out.push_back(http::Header{std::string(h.name), std::string(h.value)});
    http::lower_name(out.back().name);
  }
  // The span points into `out`: use it before anything more is appended, since a reallocation
  // would leave it dangling.
  return std::span<const http::Header>(out).subspan(first);
}

void add_retry_after_headers(int status, const std::vector<http::FieldView>& headers, std::vector<http::Header>& out) {
  if (status != 429 && (status < 500 || status > 599)) return;
  for (const http::FieldView& h : headers) {
    if (!iequals(h.name, "retry-after") && !iequals(h.name, "retry-after-ms")) continue;
    if (!is_visible_ascii(h.value)) continue;
    out.push_back(http::Header{std::string(h.name), std::string(h.value)});
    http::lower_name(out.back().name);
  }
}

}  // namespace corvanth::server
