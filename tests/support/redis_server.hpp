// tests/support/redis_server.hpp: a Redis server of Debian's package on a
// free loopback port, started for a test and ended by its id. It keeps
// nothing on disk.
#pragma once
#include <memory>
#include <string>

#include "support/process.hpp"

namespace corvanth::testing {

class RedisServer {
 public:
  RedisServer();  // started and accepting connections
  ~RedisServer();
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // Stops the server without ending it (SIGSTOP): connections stay open and
  // nothing answers. resume() lets it go on with what it holds.
  void pause();
  void resume();
  // Runs redis-cli against it; its output.
  std::string cli(const std::string& command) const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

}  // namespace corvanth::testing
