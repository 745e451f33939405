/*
 * Turns the proxy variables of the environment into settings, then picks a proxy for each host
 * from them. The scheme chooses the proxy, and the exemption list can still overrule it, giving an
 * empty view. Userinfo is handled apart from this: it is split, percent-decoded and encoded into a
 * Basic value.
 */
#include "http/client/proxy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "common/text.hpp"
#include "http/client/url.hpp"

namespace corvanth::http::wire {
namespace {

namespace ip = boost::asio::ip;

// A variable set to an empty text counts as unset, so the lower-case spelling, and then the
// caller's fallback to ALL_PROXY, still get their turn.
std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape cut short or without two hex digits is kept as it stands: "%4" stays "%4", while
    // "%41" becomes "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether `address` is within the CIDR range `entry` ("10.0.0.0/8",
// "fd00::/8"); false for a text that is not one.
bool in_range(std::string_view entry, const ip::address& address) {
  boost::system::error_code ec;
  const std::string text(entry);
  if (address.is_v4()) {
    const ip::network_v4 net = ip::make_network_v4(text, ec);
    if (ec) return false;
    return ip::network_v4(address.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  const ip::network_v6 net = ip::make_network_v6(text, ec);
  if (ec) return false;
  return ip::network_v6(address.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  ProxySettings p;
  const std::string all = env("ALL_PROXY", "all_proxy");
  p.http = env("HTTP_PROXY", "http_proxy");
  if (p.http.empty()) p.http = all;
  p.https = env("HTTPS_PROXY", "https_proxy");
  if (p.https.empty()) p.https = all;
  p.no_proxy = env("NO_PROXY", "no_proxy");
  return p;
}

// The view points into this object's own strings, so it must not outlive them or a change to them.
std::string_view ProxySettings::for_host(bool https_url, std::string_view host) const {
  const std::string& proxy = https_url ? https : http;
  if (proxy.empty() || no_proxy_matches(no_proxy, host)) return {};
  return proxy;
}

std::string basic_credentials(std::string_view userinfo) {
  // Split before decoding, so an escaped %3A never acts as the separator. Without a colon the
  // whole text is the user and the password is empty.
  const std::size_t colon = userinfo.find(':');
  std::string plain = percent_decoded(userinfo.substr(0, colon));
  plain += ':';
  if (colon != std::string_view::npos) plain += percent_decoded(userinfo.substr(colon + 1));
  std::string out = "Basic ";
  const std::size_t at = out.size();
  // Nine plain bytes need 4 * ((9 + 2) / 3) = 12 characters, plus one for the NUL, which the
  // resize below cuts off again.
  out.resize(at + 4 * ((plain.size() + 2) / 3) + 1);  // and the NUL EVP_EncodeBlock writes
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(at + static_cast<std::size_t>(n));
  return out;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::optional<ip::address> address = ip_address(host);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (address && in_range(entry, *address)) return true;
      continue;
    }
    // A host that is an address is compared by value, never as a domain suffix.
    if (address) {
      if (ip_address(entry) == address) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (iequals(host, entry)) return true;
    // The dot check keeps the match on a label boundary: "example.com" exempts "api.example.com"
    // (index 15 - 11 - 1 = 3 is the dot) but not "badexample.com".
    if (host.size() > entry.size() && iends_with(host, entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace corvanth::http::wire
