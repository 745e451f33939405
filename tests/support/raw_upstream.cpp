/*
 * Plays one script per accepted loopback connection, in order, on a single thread, with helpers
 * for scripts to read a request and write raw bytes.
 */
#include "support/raw_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvanth::testing {

RawUpstream::RawUpstream(std::vector<Script> scripts) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener_, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, scripts = std::move(scripts)] {
    for (const Script& script : scripts) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    }
  });
}

RawUpstream::~RawUpstream() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown wakes a blocked accept so the join can end; closing comes after it, while no
  // thread uses the descriptor.
  thread_.join();
  ::close(listener_);
}

bool RawUpstream::more_connections() {
  thread_.join();
  // Leaves a joinable thread for the destructor's join.
  thread_ = std::thread([] {});
  pollfd waiting{listener_, POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0;
}

std::string RawUpstream::read_request(int fd) {
  std::string got;
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      // With the blank line found at 50 and a length of 5, want is 50 + 4 + 5 = 59. A head without
      // the header has no body.
      want = end + 4 + (at < end ? std::stoul(got.substr(at + 16)) : 0);
    }
  }
  return got;
}

void RawUpstream::write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // A write may take part of the data, so the rest is sent in the next round.
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace corvanth::testing
