#include "common/socket_address.hpp"

#include <gtest/gtest.h>

namespace corvanth {
namespace {

TEST(SocketAddress, LiteralsAndLoopback) {
  struct Case {
    std::string_view text;
    bool valid;
    bool loopback = false;
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, true, 8080},   {"127.9.8.7:1", true, true, 1},
      {"0.0.0.0:80", true, false, 80},        {"[::1]:65535", true, true, 65535},
      {"[::]:80", true, false, 80},           {"[::ffff:127.0.0.1]:80", true, false, 80},
      {"localhost:80", false},                {"127.0.0.1", false},
      {"127.0.0.1:65536", false},             {"127.0.0.1:-1", false},
      {"[::1]", false},                       {"[fe80::1%eth0]:80", false},
      {"::1:80", false},                      {"127.0.0.1:", false},
  };
  for (const Case& c : cases) {
    const auto a = parse_socket_address(c.text);
    ASSERT_EQ(a.has_value(), c.valid) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace corvanth
