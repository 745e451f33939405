// tests/support/redis_server.hpp: a Redis server of Debian's package on a
// free loopback port, started for a test and ended by its id. Every write
// goes to its append-only file in a temporary folder before it answers, so
// a server stopped and started again holds what it held.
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
  // Ends the server (connections are refused), and starts it again on the
  // same port with what it held.
  void stop();
  void start();
  // Runs redis-cli against it; its output.
  std::string cli(const std::string& command) const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> launch(int port, std::string& log) const;
  std::unique_ptr<Child> server_;
};

}  // namespace corvanth::testing
