/*
 * Runs redis-server as a child process for a test. The constructor picks a port and launches until
 * the log reports readiness; a later start() reuses that port and the same data folder, which is
 * how the append-only file is found again. Signals and cli() act on the current child, so they
 * need a launch that succeeded.
 */
#include "support/redis_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace corvanth::testing {
namespace {

// A loopback port nobody listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel choose one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// The server on `port`, once it accepts connections; none when it ended
// first (its log in `log`).
std::unique_ptr<Child> RedisServer::launch(int port, std::string& log) const {
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                               "", "--appendonly", "yes", "--appendfsync", "always", "--dir", dir_.path().string(),
                               "--loglevel", "notice"},
      dir_.path());
  // Its log says when it accepts connections, or that the port was taken.
  for (std::size_t lines = 1; lines < 60; ++lines) {
    log = child->read_lines(lines, std::chrono::seconds(10));
    if (log.find("Ready to accept connections") != std::string::npos) return child;
    // Fewer lines than asked, say two when three were wanted, means the output closed or ten
    // seconds passed.
    if (std::count(log.begin(), log.end(), '\n') < static_cast<std::ptrdiff_t>(lines)) break;  // it ended
  }
  return nullptr;
}

RedisServer::RedisServer() {
  std::string last;
  // The probe socket is closed before the server binds, so another process can take the port; each
  // attempt picks a new one.
  for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
    port_ = free_port();
    server_ = launch(port_, last);
  }
  if (!server_) throw std::runtime_error("redis-server did not start: " + last);
}

void RedisServer::stop() {
  ::kill(server_->pid(), SIGCONT);
  server_->kill();
}

void RedisServer::start() {
  std::string log;
  server_ = launch(port_, log);
  if (!server_) throw std::runtime_error("redis-server did not start again: " + log);
}

RedisServer::~RedisServer() {
  // Null after a start() that threw.
  if (server_) {
    ::kill(server_->pid(), SIGCONT);
    server_->kill();
  }
}

void RedisServer::pause() { ::kill(server_->pid(), SIGSTOP); }
void RedisServer::resume() { ::kill(server_->pid(), SIGCONT); }

std::string RedisServer::cli(const std::string& command) const {
  std::vector<std::string> argv{"/usr/bin/redis-cli", "-p", std::to_string(port_)};
  std::string word;
  // The added space pushes the last word: "GET k" gives GET, then k. Quotes do not group words.
  for (char c : command + " ") {
    if (c == ' ') {
      if (!word.empty()) argv.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return run_process(argv, dir_.path()).out;
}

}  // namespace corvanth::testing
