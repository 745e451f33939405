// http/client/url.hpp: URLs as the client dials them, and where a redirect
// may lead. Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace corvanth::http::wire {

// An address, with or without brackets ("[::1]"); none when the text is not
// one.
std::optional<boost::asio::ip::address> ip_address(std::string_view text);

struct Url {
  bool https = false;
  std::string host;       // without brackets ("::1")
  std::string port;       // always set ("80", "443" when the URL names none)
  std::string authority;  // as the Host header gives it: host, [v6] and :port when not the scheme's
  std::string target;     // path and query ("/" when empty), no fragment
  std::string userinfo;   // "user:password" as written (percent-encoded), or empty
  std::string origin;     // "http://" or "https://", then the authority
  bool ip_literal = false;
};

// Parses an http or https URL. A URL without a scheme is http (as curl
// took it). Empty when it is not one: `why` says what is wrong, in curl's
// words ("URL using bad/illegal format or missing URL", "Unsupported
// protocol").
std::optional<Url> parse_url(std::string_view text, std::string* why = nullptr);

// Where a redirect's Location points, from the URL that was asked.
std::string resolve_location(const Url& from, std::string_view location);

// Why a redirect from `from` to `to` is not followed, empty when it may be:
// from https to http (the prompt would go in cleartext), or to a link-local
// address or a cloud's metadata service.
std::string refused_redirect(const Url& from, const Url& to);

// Whether `host` (a name, or an address with or without brackets) is where
// a redirect must never lead: a link-local address (169.254.0.0/16,
// fe80::/10, also as an IPv4-mapped IPv6 address) or a cloud's metadata
// service by name.
bool is_link_local_host(std::string_view host);

}  // namespace corvanth::http::wire
