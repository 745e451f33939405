// What the network may send: malformed HTTP/1.1, broken HTTP/2, odd bytes in
// the headers the gateway reads, and text built to break log lines. Each gets
// a clean answer or a closed connection, and the service keeps serving.
// (What log lines make of such text is the program's test.)
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

// What the gateway answers to `bytes` before it closes the connection. A
// wait that ends on the reader's receive limit instead fails the test: a
// hang is not a close.
std::string exchange(int port, const std::string& bytes, bool close_after_send = false) {
  Received got = raw_exchange(port, bytes, close_after_send);
  EXPECT_TRUE(got.closed) << "the gateway kept the connection open after: " << got.bytes.substr(0, 80);
  return std::move(got.bytes);
}

class BadInputTest : public ::testing::Test {
 protected:
  BadInputTest() : logs_(LogCapture::install()) {
    config::Config c;
    c.api_key_profiles = {{"dev", "k", {}}};
    c.server.upstream_url = refused_base() + "/v1";
    gw_ = std::make_unique<Gateway>(c);
    port_ = gw_->port();
    logs_.take();
  }
  void expect_serving() {
    HttpCall call;
    call.url = gw_->base() + "/health";
    EXPECT_EQ(http_call(call).status, 200);
  }
  LogCapture& logs_;
  std::unique_ptr<Gateway> gw_;
  int port_ = 0;
};

TEST_F(BadInputTest, MalformedHttp1) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view status_line;  // empty: the connection is just closed
  };
  const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"GarbageRequestLine", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"BadVersion", "GET /health HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
      // Obsolete line folding is unfolded into one value, as HTTP/1.1 allows.
      {"HeaderFolding", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\n\r\n", "HTTP/1.1 200"},
      {"DuplicateContentLength", "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400"},
      {"BadChunkSize", chat + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
      {"OversizedHead", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"OversizedBodyAnnounced", chat + "Content-Length: 3000000\r\n\r\n{", "HTTP/1.1 413"},
      {"BodyShorterThanAnnounced", chat + "Content-Length: 100\r\n\r\n{}", ""},
      {"LargeBodyShorterThanAnnounced", chat + "Content-Length: 300000\r\n\r\n{" + std::string(100000, ' '), ""},
      {"HeadCutShort", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Half", ""},
      {"NulInHeader", std::string("GET /health HTTP/1.1\r\nHost: localhost\r\nX-A: a") + '\0' + "b\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = exchange(port_, c.bytes, true);
    if (c.status_line.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got.substr(0, 80);
    }
  }
  expect_serving();
}

// Sends `bytes` and then nothing; whether the server closed the connection
// (rather than our own 30 s receive limit ending the wait).
bool closed_by_server(int port, const std::string& bytes) {
  const int fd = dial_loopback(port, 30);
  if (fd < 0) return false;
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const bool closed = read_until_close(fd).closed;
  ::close(fd);
  return closed;
}

TEST_F(BadInputTest, ConnectionsWithoutARequestAreClosed) {
  // HTTP/2: the preface and an empty SETTINGS frame, then nothing.
  const std::string h2 = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  const std::string openings[] = {"", "GET /health HTTP/1.1\r\nHost: localhost\r\n", "PRI * HTTP/2.0\r\n", h2};
  std::vector<std::future<bool>> waits;
  for (const std::string& bytes : openings) {
    waits.push_back(std::async(std::launch::async, [this, bytes] { return closed_by_server(port_, bytes); }));
  }
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_TRUE(waits[i].get()) << "opening " << i;
  expect_serving();
}

// Answer heads follow the client's version and connection wishes: one
// answer per request on a kept connection, "Connection" only where the
// version's default does not hold, and the body's length.
TEST_F(BadInputTest, AnswerHeadsFollowVersionAndConnection) {
  HttpCall call;
  call.url = gw_->base() + "/health";
  const std::string health = http_call(call).body;
  ASSERT_FALSE(health.empty());
  const std::string framed = "Content-Length: " + std::to_string(health.size()) + "\r\n\r\n" + health;
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view status_line;
    std::string_view connection;  // the Connection field expected, or "" for none
    int answers;
  };
  const Case cases[] = {
      {"Http11KeptForTwo", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /health HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "", 2},
      {"Http11Close", "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "Connection: close\r\n", 1},
      {"Http10", "GET /health HTTP/1.0\r\n\r\nGET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "", 1},
      {"Http10KeepAlive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /health HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n", 2},
  };
  for (const Case& c : cases) {
    const std::string got = exchange(port_, c.request, true);
    std::size_t at = 0;
    int answers = 0;
    while (at < got.size()) {
      ASSERT_EQ(got.compare(at, c.status_line.size(), c.status_line), 0) << c.name << ": " << got.substr(at);
      const std::size_t end = got.find(framed, at);
      ASSERT_NE(end, std::string::npos) << c.name << ": " << got.substr(at);
      const std::string head = got.substr(at, end - at);
      if (answers == 0) {
        EXPECT_EQ(head.find("Connection:") == std::string::npos, c.connection.empty()) << c.name << ": " << head;
        if (!c.connection.empty()) {
          EXPECT_NE(head.find(c.connection), std::string::npos) << c.name << ": " << head;
        }
      }
      at = end + framed.size();
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << c.name << ": " << got;
  }
}

TEST_F(BadInputTest, BrokenHttp2) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A DATA frame on stream 1 before any SETTINGS or HEADERS, then a frame
  // that announces far more than it carries, then noise.
  for (const std::string& after : {std::string("\x00\x00\x05\x00\x00\x00\x00\x00\x01hello", 14),
                                   std::string("\x00\xff\xff\x01\x04\x00\x00\x00\x01", 9),
                                   std::string(1000, '\xff')}) {
    const std::string got = exchange(port_, preface + after, true);
    // The server's SETTINGS and a GOAWAY, or just a close: never a hang.
    EXPECT_LT(got.size(), 4096u);
  }
  expect_serving();
}

TEST_F(BadInputTest, Http2FlowControlAbuse) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // WINDOW_UPDATE of 0 and one that overflows the connection window.
  for (const std::string& frame : {std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00", 13),
                                   std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x7f\xff\xff\xff", 13) +
                                       std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x7f\xff\xff\xff", 13)}) {
    const std::string got = exchange(port_, preface + settings + frame, true);
    EXPECT_LT(got.size(), 4096u);
  }
  expect_serving();
}

TEST_F(BadInputTest, OddBytesInHeadersTheGatewayReads) {
  const std::string body = R"({"model":"m","messages":[]})";
  for (const std::string& auth : {std::string("Bearer k\xff"), std::string("Bearer \x01k")}) {
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            "Authorization: " + auth + "\r\nx-corvanth-bypass: tr\xc3\xbc" "e\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const std::string got = exchange(port_, req);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401") || got.starts_with("HTTP/1.1 400")) << got.substr(0, 60);
  }
  expect_serving();
}

// DNS rebinding: a page of another site whose name resolves to 127.0.0.1
// reaches a loopback listener with its own name in Host (or :authority).
// Only this machine's names are served.
TEST_F(BadInputTest, ALoopbackListenerAnswersOnlyToLoopbackNames) {
  const std::string port = std::to_string(port_);
  for (bool h2 : {false, true}) {
    for (const std::string path : {"/requests", "/metrics", "/", "/health", "/admin/reload"}) {
      HttpCall c;
      c.url = gw_->base() + path;
      c.h2 = h2;
      c.headers = {"Host: rebound.attacker.example:" + port, "Origin: http://rebound.attacker.example:" + port,
                   "Authorization: Bearer k"};
      if (path == "/admin/reload") {
        c.method = "POST";
        c.send_body = true;
      }
      const HttpResult r = http_call(c);
      EXPECT_EQ(r.status, 421) << path << (h2 ? " h2c" : "");
      EXPECT_EQ(r.body.find("corvanth"), std::string::npos);
    }
    for (const std::string& host : std::vector<std::string>{"localhost:" + port, "LocalHost", "127.0.0.1:" + port, "127.1.2.3", "[::1]:" + port}) {
      HttpCall c;
      c.url = gw_->base() + "/health";
      c.h2 = h2;
      c.headers = {"Host: " + host};
      EXPECT_EQ(http_call(c).status, 200) << host;
    }
  }
  // HTTP/1.0 without a Host: a local tool, not a browser.
  EXPECT_TRUE(exchange(port_, "GET /health HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200")) << "no Host";
}

}  // namespace
}  // namespace corvanth::testing
