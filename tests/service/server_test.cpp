// The HTTP server on its own, with handlers that fail: a handler's exception
// is answered and logged, and the accept loop outlives a process that has
// run out of descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "http/io_pool.hpp"
#include "http/server.hpp"
#include "support/gateway.hpp"
#include "support/http_client.hpp"

namespace corvanth::testing {
namespace {

namespace asio = boost::asio;

http::Response plain(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Answers 200 "ok", except on /boom, where it throws.
http::Handler failing_handler() {
  return [](http::Request req) -> asio::awaitable<http::Response> {
    if (req.path() == "/boom") throw std::runtime_error("boom");
    co_return plain(200, "ok");
  };
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : logs_(LogCapture::install()) {
    pool_ = std::move(*http::IoPool::start(1));
    server_ = std::move(*http::Server::listen(*pool_, {asio::ip::address_v4::loopback(), 0}, failing_handler()));
    server_->start();
    port_ = server_->local_endpoint().port();
  }
  // The server goes once its thread has ended: what the thread still runs
  // (the acceptor's close) uses it.
  ~ServerTest() override {
    server_->stop_accepting();
    pool_->stop();
    pool_->join();
    server_.reset();
  }
  LogCapture& logs_;
  std::unique_ptr<http::IoPool> pool_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, AHandlersExceptionIsAnswered500AndTheConnectionGoesOn) {
  const Received got = raw_exchange(port_,
                                    "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.closed);
  const std::string& out = got.bytes;
  const std::size_t first = out.find("HTTP/1.1 500 Internal Server Error\r\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n", first), std::string::npos) << out;

  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port_) + "/boom";
  call.h2 = true;
  EXPECT_EQ(http_call(call).status, 500);
  call.url = "http://127.0.0.1:" + std::to_string(port_) + "/ok";
  EXPECT_EQ(http_call(call).body, "ok");

  const auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_EQ(line, "ERROR corvanth::server: Request handler failed: boom");
}

// Out of descriptors, the listener cannot take a waiting connection: it
// pauses, tries again, and serves the connection once descriptors are free.
TEST_F(ServerTest, AcceptingGoesOnAfterDescriptorsRanOut) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int port = port_;
  ASSERT_EQ(server_->accept_pauses(), 0u);
  // The undefined-behaviour sanitizer checks the type behind a virtual call
  // with a pipe (two descriptors) the first time it meets it: what the
  // server and this test do below while the descriptors are gone is done
  // once before: a request served, a log line, an accept error compared and
  // told, a pause.
  EXPECT_TRUE(raw_exchange(port_, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").bytes.ends_with("ok"));
  log::warn(log::kServer, "before the descriptors run out");
  (void)logs_.take_when([](const std::vector<std::string>& l) { return !l.empty(); });
  const boost::system::error_code out_of_descriptors(EMFILE, boost::system::system_category());
  for (const auto& e : {boost::asio::error::no_descriptors, boost::asio::error::no_buffer_space,
                        boost::asio::error::no_memory, boost::asio::error::connection_aborted,
                        boost::asio::error::operation_aborted}) {
    EXPECT_EQ(out_of_descriptors == e, e == boost::asio::error::no_descriptors);
  }
  EXPECT_FALSE(out_of_descriptors.message().empty());
  {
    boost::asio::steady_timer pause(pool_->context(0), std::chrono::milliseconds(1));
    std::promise<void> waited;
    pause.async_wait([&](const boost::system::error_code&) { waited.set_value(); });
    waited.get_future().wait();
  }

  // Every descriptor but one taken; the client's socket takes the last.
  std::vector<int> held;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_FALSE(held.empty());
  ::close(held.back());
  held.pop_back();
  const int client = dial_loopback(port, 10);
  ASSERT_GE(client, 0);
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // The listener says when it hits the limit.
  const auto lines = logs_.take_when([](const std::vector<std::string>& l) { return !l.empty(); });
  const std::size_t pauses = server_->accept_pauses();
  for (int fd : held) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(pauses, 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN corvanth::server: Cannot accept connections (")) << lines[0];

  const Received got = read_until_close(client);
  ::close(client);
  EXPECT_TRUE(got.closed);
  const std::string& out = got.bytes;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("ok")) << out;
}

}  // namespace
}  // namespace corvanth::testing
