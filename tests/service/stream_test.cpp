// Streaming chat completions: routing, fallbacks and the relayed event
// stream, between a test client and scripted inference servers.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "http/io_pool.hpp"
#include "server/pipeline/stream_relay.hpp"
#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

using namespace std::chrono_literals;

std::string stream_body(std::string_view model, std::string_view text, std::string_view extra = "") {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" + std::string(text) +
         R"("}],"stream":true)" + std::string(extra) + "}";
}

const std::string kEvent1 = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}],\"usage\":null}\n\n";
const std::string kEvent2 = "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}],\"usage\":null}\r\n\r\n";
const std::string kUsageA = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,";
const std::string kUsageB = "\"completion_tokens\":34}}\n\n";
const std::string kDone = "data: [DONE]\n\n";

// An event stream with the rate-limit and request-id headers the relay passes on.
Script sse(std::vector<std::string> chunks, int status = 200, bool abort = false) {
  Script s = event_stream(std::move(chunks), abort);
  s.status = status;
  s.headers.push_back({"x-ratelimit-limit-tokens", "1000"});
  s.headers.push_back({"x-request-id", "r1"});
  return s;
}

nghttp2_nv nv(const char* name, const char* value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                    NGHTTP2_NV_FLAG_NONE};
}

// The head of a chat-completions request over HTTP/2.
const nghttp2_nv kChatHead[] = {nv(":method", "POST"), nv(":scheme", "http"), nv(":authority", "localhost"),
                                nv(":path", "/v1/chat/completions"), nv("content-type", "application/json")};

// Sends `streams` streamed chat requests and then reads nothing: over
// HTTP/1.1 one connection each, over h2c all on one connection whose
// windows are opened wide (so only the gateway's own bounds hold data back).
// Returns the connections.
std::vector<int> open_silent_streams(int port, bool h2, int streams, const std::string& body) {
  std::vector<int> fds;
  if (!h2) {
    for (int i = 0; i < streams; ++i) {
      const int fd = dial_loopback(port);
      const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    return fds;
  }
  const int fd = dial_loopback(port);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cbs, nullptr);
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 0x7fffffff);
  struct Body {
    std::string data;
    std::size_t at = 0;
  };
  std::vector<Body> bodies(static_cast<std::size_t>(streams), Body{body});
  auto read_body = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                      nghttp2_data_source* source, void*) -> ssize_t {
    auto* b = static_cast<Body*>(source->ptr);
    const std::size_t n = std::min(length, b->data.size() - b->at);
    std::memcpy(buf, b->data.data() + b->at, n);
    b->at += n;
    if (b->at == b->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  for (Body& b : bodies) {
    nghttp2_data_provider provider;
    provider.source.ptr = &b;
    provider.read_callback = read_body;
    nghttp2_submit_request(session, nullptr, kChatHead, std::size(kChatHead), &provider, nullptr);
  }
  std::string out;  // the session writes the preface itself
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  nghttp2_session_del(session);
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  fds.push_back(fd);
  return fds;
}

// A gateway with a local and a remote scripted server; its clients speak
// HTTP/2 when `h2_` is set.
class StreamFixture : public ::testing::Test {
 protected:
  StreamFixture() : logs_(LogCapture::install()) {}
  config::Config base_config() {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = local_.base() + "/v1/chat/completions";
    c.server.upstream_url = remote_.base() + "/default/v1";
    c.upstreams = {{"primary", remote_.base() + "/v1", "secret", std::nullopt, {"m1"}}};
    return c;
  }
  void start(config::Config c) {
    gw_ = std::make_unique<Gateway>(std::move(c));
    logs_.take();
  }
  HttpCall chat_call(const std::string& body, std::vector<std::string> headers = {}) {
    return json_post(gw_->base() + "/v1/chat/completions", body, std::move(headers), h2_);
  }
  HttpResult post(const std::string& body, std::vector<std::string> headers = {}) {
    return http_call(chat_call(body, std::move(headers)));
  }
  std::string stats() { return get_body(gw_->base() + "/stats"); }
  // Log lines are written when the relay ends, which may be just after the
  // client has its last byte.
  std::vector<std::string> lines(std::size_t at_least) {
    return logs_.take_when([&](const auto& l) { return l.size() >= at_least; });
  }
  // The lines up to the first that contains `text`.
  std::vector<std::string> until(std::string_view text) {
    return logs_.take_when([&](const auto& all) {
      for (const auto& l : all) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  bool h2_ = false;
  LogCapture& logs_;
  MockUpstream local_;
  MockUpstream remote_;
  std::unique_ptr<Gateway> gw_;
};

// What holds over both protocols.
class StreamTest : public StreamFixture, public ::testing::WithParamInterface<bool> {
 protected:
  StreamTest() { h2_ = GetParam(); }
};
using Http1StreamTest = StreamFixture;
class H2StreamTest : public StreamFixture {
 protected:
  H2StreamTest() { h2_ = true; }
};

TEST_P(StreamTest, RemoteStreamIsRelayedAndCounted) {
  start(base_config());
  remote_.push(sse({kEvent1, kEvent2, kUsageA, kUsageB, kDone}));
  HttpResult r = post(stream_body("m1", "hello"), {"x-corvanth-bypass: true"});
  EXPECT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kEvent1 + kEvent2 + kUsageA + kUsageB + kDone);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  EXPECT_EQ(r.header("x-ratelimit-limit-tokens"), "1000");
  EXPECT_EQ(r.count("x-corvanth-request-id"), 0);
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The gateway asks for the usage event.
  EXPECT_EQ(seen[0].body,
            R"({"model":"m1","messages":[{"role":"user","content":"hello"}],"stream":true,"stream_options":{"include_usage":true}})");
  auto l = lines(2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "INFO corvanth::server: Chat completion request: model=m1, messages=1, stream=true, bypass=true");
  EXPECT_TRUE(l[1].starts_with("INFO corvanth::server: Stream complete (model=m1 elapsed=")) << l[1];
  EXPECT_TRUE(l[1].ends_with("s bytes=" + std::to_string(r.body.size()) + ")")) << l[1];
  const std::string s = stats();
  EXPECT_NE(s.find(R"("stream_input_tokens":12,"stream_mid_errors":0,"stream_output_tokens":34,"stream_requests":1)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("m1":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":12,"output_tokens":34,"rate_limits":{"x-ratelimit-limit-tokens":"1000"},"reasoning_tokens":0,"requests":0,"stream_requests":1,"total_tokens":46,"unpriced_requests":1})"), std::string::npos) << s;
}

// More than the sockets hold at once, as fast as the upstream can send it:
// writes to the client end part-way and the transfer pauses, and still every
// byte arrives in order and the usage at the end is counted once.
TEST_P(StreamTest, LargeFastStreamIsRelayedWhole) {
  start(base_config());
  std::vector<std::string> chunks;
  std::string expected;
  for (int i = 0; i < 600; ++i) {
    std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + std::string(16000, 'x') + "\"}}]}\n\n";
    expected += event;
    chunks.push_back(std::move(event));
  }
  chunks.push_back(kUsageA + kUsageB);
  chunks.push_back(kDone);
  expected += kUsageA + kUsageB + kDone;
  remote_.push(sse(std::move(chunks)));
  HttpResult r = post(stream_body("m1", "hello"));
  EXPECT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), expected.size());
  EXPECT_TRUE(r.body == expected);
  auto l = lines(2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].ends_with("s bytes=" + std::to_string(expected.size()) + ")")) << l[1];
  EXPECT_NE(stats().find(R"("stream_input_tokens":12,"stream_mid_errors":0,"stream_output_tokens":34,"stream_requests":1)"), std::string::npos);
}

TEST_P(StreamTest, MidStreamAbortIsAnAbnormalEnd) {
  start(base_config());
  remote_.push(sse({kEvent1}, 200, true));
  HttpResult r = post(stream_body("m1", "hello"));
  EXPECT_NE(r.curl_code, 0);  // never a normal end
  // What was relayed before the abort reaches the client first, over
  // HTTP/2 too: the reset follows the data.
  EXPECT_EQ(r.body, kEvent1);
  auto l = lines(2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].starts_with("ERROR corvanth::server: Stream mid-response disconnect (model=m1 elapsed=")) << l[1];
  EXPECT_NE(l[1].find("s bytes=" + std::to_string(kEvent1.size()) + " connect=false timeout=false): "), std::string::npos) << l[1];
  EXPECT_NE(stats().find(R"("stream_mid_errors":1)"), std::string::npos);
}

TEST_P(StreamTest, ClientThatLeavesEndsTheUpstreamTransferQuietly) {
  start(base_config());
  Script s = sse({kEvent1, kEvent2});
  s.chunks[1].first = Script::kOnCommand;  // never given: the client leaves before
  remote_.push(std::move(s));
  HttpCall call = chat_call(stream_body("m1", "first"));
  call.stop_after = kEvent1.size();
  HttpResult r = http_call(call);
  EXPECT_NE(r.curl_code, 0);
  EXPECT_EQ(r.body, kEvent1);
  // The gateway hangs up on the upstream at once, not after the next chunk.
  ASSERT_TRUE(remote_.wait_abandoned(1));

  // Nothing is logged or counted for the stream the client left: the next
  // stream's lines follow the first request line directly.
  remote_.push(sse({kUsageA + kUsageB, kDone}));
  EXPECT_EQ(post(stream_body("m1", "second")).status, 200);
  auto l = until("Stream complete");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "INFO corvanth::server: Chat completion request: model=m1, messages=1, stream=true, bypass=false");
  EXPECT_EQ(l[1], l[0]);
  EXPECT_TRUE(l[2].starts_with("INFO corvanth::server: Stream complete (model=m1 elapsed=")) << l[2];
  EXPECT_NE(stats().find(R"("stream_input_tokens":12,"stream_mid_errors":0,"stream_output_tokens":34,"stream_requests":2)"),
            std::string::npos);
}

TEST_F(Http1StreamTest, Http10ClientGetsACloseDelimitedStream) {
  start(base_config());
  remote_.push(sse({kEvent1, kEvent2, kDone}));
  const std::string body = stream_body("m1", "hello");
  const Received answer = raw_exchange(gw_->port(),
                                       "POST /v1/chat/completions HTTP/1.0\r\nContent-Type: application/json\r\n"
                                       "Connection: keep-alive\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  // The close is the stream's end.
  EXPECT_TRUE(answer.closed);
  const std::string& got = answer.bytes;
  ASSERT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n")) << got;
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = got.substr(0, end);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Connection: keep-alive"), std::string::npos) << head;
  EXPECT_EQ(got.substr(end + 4), kEvent1 + kEvent2 + kDone);
}

TEST_P(StreamTest, ClientThatLeavesEndsANonStreamedCall) {
  start(base_config());
  // The upstream sends its head, then holds the body back.
  for (int i = 0; i < 3; ++i) {
    Script s = sse({kEvent1});
    s.chunks[0].first = Script::kOnCommand;
    remote_.push(std::move(s));
  }
  // Each client leaves once its call has reached the upstream.
  for (std::size_t i = 0; i < 3; ++i) {
    Signal leave;
    HttpCall call = chat_call(R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})");
    call.leave_on = leave.fd();
    auto result = std::async(std::launch::async, [&] { return http_call(call); });
    EXPECT_TRUE(remote_.wait_requests(i + 1));
    leave.fire();
    EXPECT_EQ(result.get().status, 0);
  }
  // Each upstream call ends when its client leaves, not at the upstream's
  // own time limit.
  ASSERT_TRUE(remote_.wait_abandoned(3));
  // The gateway still serves.
  remote_.push(Script{});
  EXPECT_EQ(post(R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})").status, 200);
}

TEST_P(StreamTest, ClientsThatReadNothingHoldTheUpstreamBack) {
  config::Config c = base_config();
  start(c);
  const int port = gw_->port();
  // What one stream may pull from its upstream while its client reads
  // nothing: the gateway's queue and one chunk, and what the kernel holds
  // on the way (loopback socket buffers grow to several MiB each). Without
  // a bound, a fast upstream sends gigabytes in the seconds watched here.
  constexpr std::uint64_t kPerStream = 16u << 20;
  std::size_t left = 0;
  for (const int streams : {1, 20}) {
    SCOPED_TRACE(streams);
    const std::uint64_t before = remote_.streamed_bytes();
    for (int i = 0; i < streams; ++i) {
      Script s = sse({std::string(16 * 1024, 'x')});
      s.endless = true;
      remote_.push(std::move(s));
    }
    const auto fds = open_silent_streams(port, h2_, streams, stream_body("m1", "hello"));
    const std::uint64_t bound = kPerStream * static_cast<std::uint64_t>(streams);
    // The upstream stops being pulled (a second without a byte) below the
    // bound. Slow builds, such as sanitized ones, take longer to fill the
    // buffers on the way: the wait may last 60 s.
    EXPECT_TRUE(remote_.wait_still(1s, 60s, before + bound))
        << "still pulling: " << remote_.streamed_bytes() - before << " bytes";
    const std::uint64_t pulled = remote_.streamed_bytes() - before;
    EXPECT_GT(pulled, 0u);
    EXPECT_LE(pulled, bound);
    for (const int fd : fds) ::close(fd);
    left += static_cast<std::size_t>(streams);
    // Every upstream transfer ends when its client has gone.
    EXPECT_TRUE(remote_.wait_abandoned(left));
  }
}

TEST_F(H2StreamTest, ResetStreamsEndTheirUpstreamCalls) {
  start(base_config());
  constexpr int kStreams = 100;
  for (int i = 0; i < kStreams; ++i) {
    Script s;
    s.never_answer = true;
    remote_.push(s);
  }
  const int fd = dial_loopback(gw_->port());
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cbs, nullptr);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string body = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";
  auto send_pending = [&] {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  };
  // HEADERS then DATA with END_STREAM (written by hand: the client session
  // has no data source for it) for every stream.
  std::vector<std::int32_t> ids;
  std::string frames;
  for (int i = 0; i < kStreams; ++i) {
    const std::int32_t id = nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, -1, nullptr, kChatHead, std::size(kChatHead), nullptr);
    ids.push_back(id);
  }
  send_pending();
  for (const std::int32_t id : ids) {
    const auto len = static_cast<std::uint32_t>(body.size());
    const char frame[9] = {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len), 0x0, 0x1,
                           static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                           static_cast<char>(id)};
    frames.append(frame, 9).append(body);
  }
  (void)::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(remote_.wait_held(kStreams));
  // Resetting the streams ends their upstream calls, the connection staying open.
  for (const std::int32_t id : ids) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  send_pending();
  EXPECT_TRUE(remote_.wait_held(0));
  EXPECT_EQ(remote_.abandoned(), static_cast<std::size_t>(kStreams));
  nghttp2_session_del(session);
  ::close(fd);
  // The gateway still serves on a fresh connection.
  remote_.drop_scripts();
  remote_.push(Script{});
  EXPECT_EQ(post(R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})").status, 200);
}

TEST_P(StreamTest, ClientStreamOptionsAreKept) {
  start(base_config());
  remote_.push(sse({kUsageA + kUsageB}));
  HttpResult r = post(stream_body("m1", "hello", R"(,"stream_options":{"include_usage":false})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(remote_.requests()[0].body.find(R"("stream_options":{"include_usage":false})"), std::string::npos);
}

TEST_P(StreamTest, ExplicitLocalDownIsNotRetried) {
  config::Config c = base_config();
  c.llm.endpoint = refused_base() + "/v1/chat/completions";
  start(c);
  HttpResult r = post(stream_body("local-m", "hello"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Local LLM unavailable: )")) << r.body;
  auto l = without_refusals(lines(3));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].starts_with("ERROR corvanth::server: Local LLM stream failed (model=local-m elapsed=")) << l[1];
  EXPECT_TRUE(l[1].ends_with(" \xe2\x80\x94 explicit local request, not falling back")) << l[1];
  EXPECT_TRUE(remote_.requests().empty());
}

TEST_P(StreamTest, FastLocalDownFallsBackToRemote) {
  config::Config c = base_config();
  c.llm.endpoint = refused_base() + "/v1/chat/completions";
  start(c);
  remote_.push(sse({kEvent1, kDone}));
  HttpResult r = post(stream_body("m1", "run the build"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kEvent1 + kDone);
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_NE(seen[0].body.find(R"("model":"m1")"), std::string::npos);
  auto l = lines(4);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1], "INFO corvanth::server: Fast routing: intent=SHELL conf=0.80 \xe2\x86\x92 local LLM, messages 1/1");
  EXPECT_TRUE(l[2].ends_with(" \xe2\x80\x94 falling back to remote")) << l[2];
  const std::string s = stats();
  EXPECT_NE(s.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":1)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("stream_requests":0,"total_input_tokens")"), std::string::npos) << s;
}

TEST_P(StreamTest, ContextOverflowFallsBackWithItsLogLines) {
  start(base_config());
  Script overflow;
  overflow.status = 400;
  overflow.body = R"({"error":"maximum context length exceeded"})";
  local_.push(overflow);
  remote_.push(sse({kEvent1, kDone}));
  HttpResult r = post(stream_body("m1", "run the build"), {"Authorization: Bearer client"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kEvent1 + kDone);
  auto l = lines(7);
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[2], "ERROR corvanth::server: Local LLM 400 (model=m1): " + overflow.body);
  EXPECT_EQ(l[3], "ERROR corvanth::server: Context overflow \xe2\x80\x94 falling back to remote for model=m1");
  EXPECT_EQ(l[4], "ERROR corvanth::server: Fallback request: url=" + remote_.base() +
                      "/v1/chat/completions model=m1 auth_source=upstream-config");
  EXPECT_EQ(l[5], "ERROR corvanth::server: Fallback to remote succeeded: status=200 OK");
}

TEST_P(StreamTest, LocalBadRequestsAndErrors) {
  start(base_config());
  Script bad;
  bad.status = 400;
  bad.body = R"({"error":"invalid temperature"})";
  local_.push(bad);
  HttpResult r = post(stream_body("m1", "run it"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, bad.body);
  EXPECT_EQ(r.header("content-type"), "application/json");

  Script overflow = bad;
  overflow.body = R"({"error":"context too long"})";
  local_.push(overflow);
  HttpResult e = post(stream_body("local-m", "hello"));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body, overflow.body);
  EXPECT_TRUE(remote_.requests().empty());

  local_.push(sse({"{\"error\":\"busy\"}"}, 503));
  HttpResult busy = post(stream_body("m1", "run it"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("content-type"), "text/event-stream");
  EXPECT_EQ(busy.body, "{\"error\":\"busy\"}");
  bool seen_line = false;
  for (const auto& line : until("Stream complete")) {
    seen_line |= line == "ERROR corvanth::server: Stream upstream returned non-2xx: 503 Service Unavailable (model=m1 local=true)";
    EXPECT_EQ(line.find("falling back to remote"), std::string::npos) << line;
  }
  EXPECT_TRUE(seen_line);
}

TEST_P(StreamTest, RemoteRateLimitedAnswerIsRelayed) {
  start(base_config());
  Script limited = sse({R"({"error":"slow down"})"}, 429);
  limited.headers.push_back({"retry-after", "2"});
  remote_.push(limited);
  HttpResult r = post(stream_body("m1", "hello"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("x-ratelimit-limit-tokens"), "1000");
  EXPECT_EQ(r.header("retry-after"), "2");
  EXPECT_EQ(r.body, R"({"error":"slow down"})");
}

TEST_P(StreamTest, UnreachableUpstreamStartsAProbe) {
  config::Config c = base_config();
  const std::string refused = refused_base();
  c.upstreams[0].url = refused + "/v1";
  start(c);
  HttpResult r = post(stream_body("m1", "hello"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"));
  const std::string address = refused.substr(7);  // the URL's own host and port
  auto l = without_refusals(lines(4));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(l[1].starts_with("ERROR corvanth::server: Stream connect failed (model=m1 elapsed=")) << l[1];
  EXPECT_NE(l[1].find(" connect=true timeout=false body=false decode=false): "), std::string::npos) << l[1];
  EXPECT_NE(l[1].find(" | debug: "), std::string::npos) << l[1];
  EXPECT_TRUE(l[2].starts_with("ERROR corvanth::server: TCP probe " + address + " \xe2\x86\x92 unreachable: ")) << l[2];
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("H2c") : std::string("Http1"); });

}  // namespace
}  // namespace corvanth::testing

namespace corvanth::testing {
namespace {

// Upper-cases complete lines and ends with a line of its own: enough to show
// what a dialect's translator sees and where its output goes.
class ShoutingTranslator final : public server::EventTranslator {
 public:
  void feed(std::string_view chunk, std::string& out) override {
    pending_.append(chunk);
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      for (char c : pending_.substr(0, nl + 1)) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      pending_.erase(0, nl + 1);
    }
  }
  void finish(std::string& out) override { out += "event: end\n\n"; }
  void fail(std::string_view message, std::string& out) override { out += "event: broke\ndata: " + std::string(message) + "\n\n"; }
  // What a translator reads from the events it translates.
  std::optional<api::TokenUsage> usage() const override { return api::TokenUsage{.input = 5, .output = 6}; }
  bool done() const override { return false; }

 private:
  std::string pending_;
};

TEST(StreamRelayTranslation, ATranslatorRewritesEachChunkAndAddsItsTail) {
  LogCapture& logs = LogCapture::install();
  MockUpstream upstream;
  // The first chunk ends mid-line: the translator holds it back.
  upstream.push(sse({"data: a", "b\n\ndata: c\n\n", kUsageA + kUsageB}));
  auto state = std::make_shared<server::AppState>();
  state->client = std::move(*http::Client::create({}));
  logs.take();

  // On a worker of the service's own kind: the client keeps a transfer
  // engine per worker thread.
  auto pool = std::move(*http::IoPool::start(1));
  std::vector<http::BodyItem> items;
  std::promise<std::string> done;  // what went wrong, or ""
  boost::asio::co_spawn(
      pool->context(0),
      [&]() -> boost::asio::awaitable<void> {
        http::ClientRequest call;
        call.url = upstream.base() + "/v1/chat/completions";
        call.body = "{}";
        auto sent = co_await state->client->send(std::move(call));
        if (!sent) throw std::runtime_error("the call was not sent");
        server::StreamRelay relay(std::move(*sent), "m", std::nullopt, false, state,
                                  std::make_unique<ShoutingTranslator>());
        for (;;) {
          items.push_back(co_await relay.next());
          if (items.back().kind != http::BodyItem::Kind::Chunk) break;
        }
      },
      [&](std::exception_ptr e) {
        std::string what;
        try {
          if (e) std::rethrow_exception(e);
        } catch (const std::exception& x) {
          what = x.what();
        }
        done.set_value(what);
      });
  const std::string failure = done.get_future().get();
  pool->stop();
  ASSERT_EQ(failure, "");

  std::string relayed;
  for (const http::BodyItem& item : items) {
    if (item.kind == http::BodyItem::Kind::Chunk) {
      EXPECT_FALSE(item.data.empty());
      relayed += item.data;
    }
  }
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().kind, http::BodyItem::Kind::End);
  EXPECT_EQ(relayed, "DATA: AB\n\nDATA: C\n\n" + std::string("DATA: {\"CHOICES\":[],\"USAGE\":{\"PROMPT_TOKENS\":12,"
                                                             "\"COMPLETION_TOKENS\":34}}\n\n") + "event: end\n\n");
  // The translator's counts are recorded once, and the end logged once.
  const auto counters = state->usage->snapshot();
  EXPECT_EQ(counters.remote.stream_input_tokens, 5u);
  EXPECT_EQ(counters.remote.stream_output_tokens, 6u);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("INFO corvanth::server: Stream complete (model=m ")) << lines[0];
}

}  // namespace
}  // namespace corvanth::testing
