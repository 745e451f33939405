// tests/support/raw_upstream.hpp: an upstream on a raw loopback socket, for
// answers no well-behaved server gives (bytes after an answer, bodies cut at
// a close, odd framing). It answers each connection it accepts with the
// next script, on its own thread, then closes it.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvanth::testing {

class RawUpstream {
 public:
  using Script = std::function<void(int fd)>;
  explicit RawUpstream(std::vector<Script> scripts);
  ~RawUpstream();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for the scripts to end; then whether a connection beyond them
  // is waiting to be accepted.
  bool more_connections();

  // One request: its head, and its body by its Content-Length.
  static std::string read_request(int fd);
  static void write_all(int fd, std::string_view s);

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace corvanth::testing
