/*
 * Parses an IP address with a port and tells whether an address is loopback. parse_socket_address
 * gives no reason when it refuses a text, so socket_address_problem goes over the text again to
 * word one. It returns a message even for a valid text, so call it only after a refusal.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace corvanth {

bool SocketAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  SocketAddress a;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.v6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits keep the value at or below 99999, so it fits in unsigned and the from_chars result
  // needs no check; 70000 passes here and is refused by the range test.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  // A zone ("%eth0") names an interface, not an address.
  if (a.v6 && host.find('%') != std::string_view::npos) return std::nullopt;
  a.host = std::string(host);
  if (::inet_pton(a.v6 ? AF_INET6 : AF_INET, a.host.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

std::string socket_address_problem(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  const std::size_t close = text.rfind(']');
  // A last colon before the ']' belongs to the address: [::1] ends in its bracket, so it has no
  // port.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "a port is missing (as in 127.0.0.1:8080)";
  }
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return "the port must be a number from 0 to 65535";
  }
  if (!host.empty() && host.front() != '[' && host.find(':') != std::string_view::npos) {
    return "an IPv6 address goes in brackets (as in [::1]:8080)";
  }
  for (const char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // Letters inside brackets may be hex digits of an IPv6 address, so they get the general
      // message instead.
      if (host.front() != '[') return "host names are not allowed: give an IP address (as in 127.0.0.1:8080)";
      break;
    }
  }
  return "invalid socket address syntax";
}

}  // namespace corvanth
