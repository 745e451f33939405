// http/client/proxy.hpp: the proxy rules of the environment: which proxy
// a URL goes through (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, both
// spellings), and the credentials a proxy or a URL's userinfo carries. Pure
// but for reading the environment once; any thread.
#pragma once
#include <string>
#include <string_view>

namespace corvanth::http::wire {

// The proxies the environment names, read once when the client is made.
struct ProxySettings {
  std::string http;   // HTTP_PROXY (or ALL_PROXY); empty: none
  std::string https;  // HTTPS_PROXY (or ALL_PROXY); empty: none
  std::string no_proxy;
  static ProxySettings from_environment();
  // The proxy a URL to `host` goes through; empty: none.
  std::string_view for_host(bool https_url, std::string_view host) const;
};

// "Basic base64(user:password)" of percent-encoded userinfo.
std::string basic_credentials(std::string_view userinfo);

// Whether NO_PROXY's list (commas or blanks between entries) exempts `host`:
// "*", a name or a domain suffix (with or without its leading dot), an
// address, or an address range in CIDR form. Case does not matter.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace corvanth::http::wire
