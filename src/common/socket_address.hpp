// common/socket_address.hpp: an IP address literal and a port, as the
// configuration writes a listener's address: "127.0.0.1:8080" or
// "[::1]:8080". Host names are not resolved.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanth {

struct SocketAddress {
  std::string host;  // the address as written, without brackets
  std::uint16_t port = 0;
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4

  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Why `text` is not a socket address, in a few words ("host names are not
// allowed"); for a text parse_socket_address refuses.
std::string socket_address_problem(std::string_view text);

}  // namespace corvanth
