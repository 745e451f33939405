// The gateway's upstream calls against upstreams that misbehave on the
// wire: kept connections closed or written to while idle, bytes after an
// answer, requests read and never answered, redirects back to the gateway,
// streams cut at a close.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_upstream.hpp"

namespace corvanth::testing {
namespace {

std::string chat_body(std::string_view model, std::string_view text) {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" + std::string(text) + R"("}]})";
}


std::string answer_of(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// What every request goes to: the remote upstream at `base`.
config::Config remote_at(const std::string& base) {
  config::Config c;
  c.server.upstream_url = base + "/v1";
  c.routing.fast_local_intents = {};
  return c;
}

// A gateway with one worker (one pool of connections) whose remote
// upstream is `port`.
std::unique_ptr<Gateway> gateway_to(int port, std::uint64_t timeout_secs = 120) {
  config::Config c = remote_at("http://127.0.0.1:" + std::to_string(port));
  c.server.upstream_timeout_secs = timeout_secs;
  return std::make_unique<Gateway>(std::move(c), std::nullopt, 1);
}

// A kept connection the upstream closed while it was idle is not used
// again: the next request goes on a fresh one. A request is never sent
// twice.
TEST(UpstreamConnections, AKeptConnectionClosedWhileIdleIsNotUsedAgain) {
  LogCapture::install();
  const std::string ok = answer_of("{}");
  std::vector<std::string> seen;
  std::mutex mu;
  const auto note = [&](std::string request) {
    std::lock_guard lock(mu);
    seen.push_back(request.substr(0, request.find("\r\n")));
  };
  std::promise<void> closed;
  RawUpstream upstream({
      // Answers, and closes the connection without a word.
      [&](int fd) {
        note(RawUpstream::read_request(fd));
        RawUpstream::write_all(fd, ok);
        ::shutdown(fd, SHUT_RDWR);
        closed.set_value();
      },
      // Answers the retried request; then half a head and the close.
      [&](int fd) {
        note(RawUpstream::read_request(fd));
        RawUpstream::write_all(fd, ok);
        note(RawUpstream::read_request(fd));
        RawUpstream::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Le");
      },
  });
  auto gw = gateway_to(upstream.port());
  const auto post = [&] {
    return http_call(json_post(gw->base() + "/v1/chat/completions", chat_body("m1", "hello"))).status;
  };
  EXPECT_EQ(post(), 200);
  closed.get_future().wait();
  EXPECT_EQ(post(), 200);  // the kept connection is gone: a fresh one
  EXPECT_EQ(post(), 502);  // part of the answer came: never sent again
  EXPECT_FALSE(upstream.more_connections());
  EXPECT_EQ(seen, (std::vector<std::string>(3, "POST /v1/chat/completions HTTP/1.1")));
}

// An upstream that read a request whole and then closed without a word may
// have acted on it: the client gets 502, and the request is not sent again.
TEST(UpstreamConnections, ARequestWrittenWholeIsNeverSentAgain) {
  LogCapture::install();
  std::atomic<int> requests{0};
  RawUpstream upstream({[&](int fd) {
    RawUpstream::read_request(fd);
    ++requests;
    RawUpstream::write_all(fd, answer_of("{}"));
    if (!RawUpstream::read_request(fd).empty()) ++requests;
  }});
  auto gw = gateway_to(upstream.port(), 2);  // a second try would wait for an answer that never comes
  const auto post = [&] {
    return http_call(json_post(gw->base() + "/v1/chat/completions", chat_body("m1", "hello"))).status;
  };
  EXPECT_EQ(post(), 200);
  EXPECT_EQ(post(), 502);
  EXPECT_FALSE(upstream.more_connections());
  EXPECT_EQ(requests.load(), 2);
}

// Bytes an upstream writes after its answer (a second answer, a 408 before
// it closes, a body after a 204) never answer another request: the answer
// they follow in the same read fails, and a connection they reach while
// idle is not used again.
TEST(UpstreamConnections, BytesAfterAnAnswerNeverAnswerAnotherRequest) {
  LogCapture::install();
  struct Case {
    std::string_view name;
    std::string answer;  // to the first request
    std::string later;   // once the first answer reached the client
    long first_status;
    std::string_view first_body;
  };
  const std::string stale = answer_of(R"({"id":"stale"})");
  const Case cases[] = {
      {"a second answer later", answer_of(R"({"id":"first"})"), stale, 200, R"({"id":"first"})"},
      {"a 408 before the close", answer_of(R"({"id":"first"})"),
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 200, R"({"id":"first"})"},
      {"a second answer in the same write", answer_of(R"({"id":"first"})") + stale, "", 502, ""},
      {"a 204 with a body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello" + stale, "", 502, ""},
  };
  for (const Case& c : cases) {
    std::promise<void> received;
    std::promise<void> written;
    RawUpstream upstream({
        [&](int fd) {
          RawUpstream::read_request(fd);
          RawUpstream::write_all(fd, c.answer);
          received.get_future().wait();
          RawUpstream::write_all(fd, c.later);
          written.set_value();
        },
        [&](int fd) {
          RawUpstream::read_request(fd);
          RawUpstream::write_all(fd, answer_of(R"({"id":"second"})"));
        },
    });
    auto gw = gateway_to(upstream.port());
    const HttpResult first = http_call(json_post(gw->base() + "/v1/chat/completions", chat_body("m1", "hello")));
    EXPECT_EQ(first.status, c.first_status) << c.name;
    if (c.first_status == 200) {
      EXPECT_EQ(first.body, c.first_body) << c.name;
    }
    received.set_value();
    written.get_future().wait();
    const HttpResult second = http_call(json_post(gw->base() + "/v1/chat/completions", chat_body("m1", "hello")));
    EXPECT_EQ(second.status, 200) << c.name;
    EXPECT_EQ(second.body, R"({"id":"second"})") << c.name;
  }
}

// A redirect to `location`.
Script redirect_to(std::string location) {
  Script s;
  s.status = 307;
  s.headers = {{"location", std::move(location)}};
  s.body.clear();
  return s;
}

// A request the gateway sent, coming back to it (an upstream redirects to the
// gateway's own URL), is refused with 508: one client request costs one
// upstream call, not a call per turn of the loop.
TEST(UpstreamCalls, ARedirectBackToTheGatewayIsALoopDetected) {
  LogCapture::install();
  MockUpstream upstream;
  Gateway gw(remote_at(upstream.base()));
  upstream.push(redirect_to(gw.base() + "/v1/chat/completions"));
  const HttpResult r = http_call(json_post(gw.base() + "/v1/chat/completions", chat_body("m1", "hello")));
  EXPECT_EQ(r.status, 508);
  EXPECT_EQ(r.body, R"({"error":{"code":"LOOP_DETECTED","message":"Loop detected: the request came back to this gateway through an upstream"}})");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].header("via").starts_with("1.1 corvanth-")) << seen[0].header("via");
}

// A redirect to a link-local address (a cloud's metadata service) is not
// followed: nothing is dialled, and the call fails.
TEST(UpstreamCalls, ARedirectToALinkLocalAddressIsRefused) {
  LogCapture& logs = LogCapture::install();
  MockUpstream upstream;
  Gateway gw(remote_at(upstream.base()));
  upstream.push(redirect_to("http://[fe80::1]:9/latest/meta-data"));
  logs.take();
  const HttpResult r = http_call(json_post(gw.base() + "/v1/chat/completions", chat_body("m1", "hello")));
  EXPECT_EQ(r.status, 502);
  const auto lines = logs.take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Refused redirect \xe2\x86\x92 a redirect to fe80::1, a link-local address") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

// The translated dialects: a streamed request in each, and what its stream's
// end and its error event look like.
struct Translated {
  std::string_view name, path, body, end, error;
};
const Translated kTranslated[] = {
    {"messages", "/v1/messages", R"({"model":"m1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
     "event: message_stop", "event: error"},
    {"responses", "/v1/responses", R"({"model":"m1","stream":true,"input":"hi"})", "event: response.completed",
     "event: response.failed"},
    {"gemini", "/v1beta/models/m1:streamGenerateContent?alt=sse", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
     R"("finishReason":"STOP")", R"({"error":{"code":500,"message":"The upstream stream broke off")"},
};

// A gateway whose model m1 is served by the chat upstream at `base`.
config::Config chat_upstream_at(const std::string& base) {
  config::Config c = remote_at(base);
  c.upstreams = {{"chat", base + "/v1", std::nullopt, std::nullopt, {"m1"}, "chat"}};
  return c;
}
constexpr std::string_view kTextEvent =
    "data: {\"id\":\"c1\",\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"finish_reason\":null}]}\n\n";

// A chat stream that said its end ("[DONE]") ends the client's translated
// answer at once, even while the upstream keeps its body open.
TEST(UpstreamCalls, ATranslatedStreamEndsForItsClientAtItsFinalEvent) {
  LogCapture::install();
  MockUpstream upstream;
  Gateway gw(chat_upstream_at(upstream.base()));
  for (const Translated& t : kTranslated) {
    Script s = event_stream({std::string(kTextEvent),
                             "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"});
    s.hold_open = true;
    upstream.push(s);
    HttpCall call = json_post(gw.base() + std::string(t.path), std::string(t.body));
    call.give_up_after_ms = 10'000;  // held until the upstream's time limit (120 s) before
    const HttpResult r = http_call(call);
    EXPECT_EQ(r.curl_code, 0) << t.name << ": " << r.error;
    EXPECT_NE(r.body.find(t.end), std::string::npos) << t.name << ": " << r.body;
  }
  // The upstreams' held bodies are let go of too.
  EXPECT_TRUE(upstream.wait_abandoned(std::size(kTranslated)));
}

// A body that lasts until the upstream closes, cut before the stream told
// its end, is a broken stream in every translated dialect, as the same cut
// in a chunked body is.
TEST(UpstreamCalls, ATranslatedStreamCutAtTheUpstreamsCloseIsBroken) {
  LogCapture& logs = LogCapture::install();
  const auto cut = [](int fd) {
    RawUpstream::read_request(fd);
    RawUpstream::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + std::string(kTextEvent));
  };
  RawUpstream upstream({cut, cut, cut});
  Gateway gw(chat_upstream_at(upstream.base()));
  for (const Translated& t : kTranslated) {
    logs.take();
    const HttpResult r = http_call(json_post(gw.base() + std::string(t.path), std::string(t.body)));
    EXPECT_EQ(r.status, 200) << t.name;
    EXPECT_NE(r.body.find(t.error), std::string::npos) << t.name << ": " << r.body;
    EXPECT_EQ(r.body.find(t.end), std::string::npos) << t.name << ": " << r.body;
    const auto lines = logs.take_when([](const std::vector<std::string>& l) {
      return std::any_of(l.begin(), l.end(), [](const std::string& x) { return x.find("Stream mid-response disconnect") != std::string::npos; });
    });
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& x) {
      return x.find("the upstream closed the connection before the stream's end") != std::string::npos;
    })) << t.name;
  }
}

}  // namespace
}  // namespace corvanth::testing
