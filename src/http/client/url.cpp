#include "http/client/url.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace corvanth::http::wire {
namespace {

bool host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("/\\?#@[]<>\"{}|^`").find(c) == std::string_view::npos;
}

}  // namespace

std::optional<boost::asio::ip::address> ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  boost::system::error_code ec;
  const boost::asio::ip::address a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<Url> parse_url(std::string_view text, std::string* why) {
  const auto bad = [&](const char* reason) -> std::optional<Url> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  constexpr const char* kBad = "URL using bad/illegal format or missing URL";
  Url u;
  std::string_view rest = text;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, sep);
    if (iequals(scheme, "https")) {
      u.https = true;
    } else if (!iequals(scheme, "http")) {
      return bad(scheme.find_first_of("/?#") == std::string_view::npos ? "Unsupported protocol" : kBad);
    }
    rest.remove_prefix(sep + 3);
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad(kBad);
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return bad(kBad);
      port = tail.substr(1);
    }
    if (const auto a = ip_address(host); !a || !a->is_v6()) return bad(kBad);
    u.ip_literal = true;
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), host_char)) return bad(kBad);
    u.ip_literal = ip_address(host).has_value();
  }
  if (host.empty()) return bad(kBad);
  if (port.empty()) {
    u.port = u.https ? "443" : "80";
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad(kBad);
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad(kBad);
    u.port = std::to_string(n);
  }
  u.host = std::string(host);
  if (u.ip_literal && host.find(':') != std::string_view::npos) {
    u.authority.append("[").append(u.host).append("]");
  } else {
    u.authority = u.host;
  }
  if (u.port != (u.https ? "443" : "80")) u.authority.append(":").append(u.port);
  u.origin.append(u.https ? "https://" : "http://").append(u.authority);
  after = after.substr(0, after.find('#'));
  // Bytes that would change the request line are never sent.
  for (const char c : after) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return bad(kBad);
  }
  if (after.empty() || after.front() == '?') u.target = "/";
  u.target.append(after);
  return u;
}

std::string resolve_location(const Url& from, std::string_view location) {
  location = trim_blanks(location, true);
  const std::size_t scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    return std::string(location);
  }
  std::string out = from.https ? "https:" : "http:";
  if (location.starts_with("//")) return out.append(location);
  out.append("//");
  if (!from.userinfo.empty()) out.append(from.userinfo).append("@");
  out.append(from.authority);
  if (location.starts_with("/")) return out.append(location);
  const std::string_view path = std::string_view(from.target).substr(0, from.target.find('?'));
  if (location.starts_with("?")) return out.append(path).append(location);
  return out.append(path.substr(0, path.rfind('/') + 1)).append(location);
}

std::string refused_redirect(const Url& from, const Url& to) {
  if (from.https && !to.https) return "a redirect from https to http";
  if (is_link_local_host(to.host)) return "a redirect to " + to.host + ", a link-local address";
  return {};
}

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
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (const std::string_view name : {"metadata", "metadata.google.internal", "metadata.goog", "instance-data",
                                      "instance-data.ec2.internal"}) {
    if (iequals(host, name)) return true;
  }
  return false;
}

}  // namespace corvanth::http::wire
