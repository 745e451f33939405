/*
 * Turns URL text into the parts the client dials and writes, and works out and judges redirects.
 * resolve_location gives back text, so a target has to pass through parse_url again before
 * refused_redirect can check it. That check sees only the written host; what a name resolves to is
 * checked when connecting.
 */
#include "http/client/url.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"
#include "common/url.hpp"
#include "http/client/failure.hpp"

namespace corvanth::http::wire {

namespace urls = boost::urls;

// Takes IPv6 with or without brackets, so "[::1]" and "::1" give the same address. Text that is no
// address gives nullopt.
std::optional<boost::asio::ip::address> ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  boost::system::error_code ec;
  const boost::asio::ip::address a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<Url> parse_url(std::string_view text, std::string* why) {
  const auto bad = [&](Failure failure) -> std::optional<Url> {
    if (why != nullptr) *why = failure_text(failure);
    return std::nullopt;
  };
  // A URL without a scheme is http (as curl took it).
  const std::string written = as_curl_reads(text, "http");
  // The result holds views into written, which must therefore outlive every use of v below.
  const auto parsed = urls::parse_uri(written);
  // Boost 1.81 takes "h:80:x" as port 80 and the path ":x".
  if (!parsed || (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) {
    return bad(Failure::BadUrl);
  }
  const urls::url_view& v = *parsed;
  Url u;
  if (v.scheme_id() == urls::scheme::https) {
    u.https = true;
  } else if (v.scheme_id() != urls::scheme::http) {
    return bad(Failure::UnsupportedScheme);
  }
  switch (v.host_type()) {
    case urls::host_type::name: u.host = v.encoded_host(); break;
    case urls::host_type::ipv4: u.host = v.encoded_host(); u.ip_literal = true; break;
    // The brackets are dropped for dialling and certificate checks, and put back in the authority.
    case urls::host_type::ipv6: u.host = v.encoded_host_address(); u.ip_literal = true; break;
    default: return bad(Failure::BadUrl);  // none, or an IPvFuture literal
  }
  if (u.host.empty()) return bad(Failure::BadUrl);
  const std::string_view port = v.port();
  if (port.empty()) {
    u.port = u.https ? "443" : "80";
  } else {
    // At most five digits reach stoi, so it cannot overflow: 99999 converts and is then refused by
    // the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad(Failure::BadUrl);
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad(Failure::BadUrl);
    // Writing the number anew drops leading zeros: "0080" becomes "80", which counts as the
    // default port for http.
    u.port = std::to_string(n);
  }
  u.userinfo = v.encoded_userinfo();
  if (v.host_type() == urls::host_type::ipv6) {
    u.authority.append("[").append(u.host).append("]");
  } else {
    u.authority = u.host;
  }
  if (u.port != (u.https ? "443" : "80")) u.authority.append(":").append(u.port);
  u.origin.append(u.https ? "https://" : "http://").append(u.authority);
  u.target = v.encoded_path().empty() ? std::string("/") : std::string(v.encoded_path());
  // An empty query keeps its "?". A fragment is not copied, as it is never sent to a server.
  if (v.has_query()) u.target.append("?").append(v.encoded_query());
  return u;
}

std::string resolve_location(const Url& from, std::string_view location) {
  location = trim_blanks(location, true);
  std::string base(from.https ? "https://" : "http://");
  if (!from.userinfo.empty()) base.append(from.userinfo).append("@");
  base.append(from.authority).append(from.target);
  const auto parsed_base = urls::parse_uri(base);
  const auto reference = urls::parse_uri_reference(location);
  urls::url resolved;
  // A location that is no URL reference goes on as it came: it fails as a
  // URL when the redirect is followed.
  if (!parsed_base || !reference || !urls::resolve(*parsed_base, *reference, resolved)) return std::string(location);
  return std::string(resolved.buffer());
}

// An empty result means the redirect may be followed; going from http to https is allowed.
std::string refused_redirect(const Url& from, const Url& to) {
  if (from.https && !to.https) return "a redirect from https to http";
  if (is_link_local_host(to.host)) return "a redirect to " + to.host + ", a link-local address";
  return {};
}

// Serves both hosts as written in a redirect and the addresses they resolve to.
bool is_link_local_host(std::string_view host) {
  if (const std::optional<boost::asio::ip::address> a = ip_address(host)) {
    const auto link_local_v4 = [](const boost::asio::ip::address_v4& v4) {
      const auto b = v4.to_bytes();
      return b[0] == 169 && b[1] == 254;
    };
    if (a->is_v4()) return link_local_v4(a->to_v4());
    const boost::asio::ip::address_v6 v6 = a->to_v6();
    if (v6.is_link_local()) return true;
    return v6.is_v4_mapped() && link_local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  // A trailing dot only marks a name as absolute, so "metadata." must match too.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // These names lead to instance metadata services and are refused before any lookup. The whole
  // name must match, ignoring case.
  for (const std::string_view name : {"metadata", "metadata.google.internal", "metadata.goog", "instance-data",
                                      "instance-data.ec2.internal"}) {
    if (iequals(host, name)) return true;
  }
  return false;
}

}  // namespace corvanth::http::wire
