// Non-streaming chat completions end to end: the gateway between a test
// client and scripted local and remote inference servers.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "server/observe/usage.hpp"

namespace corvanth::testing {
namespace {

// Checks chat calls from several sides: the answer the client gets, the request an upstream
// received, the captured log lines and the counters in /stats. A test adjusts base_config, hands
// it to start, queues Script answers on local_ or remote_ where it needs particular ones, and then
// calls post. Queued answers are used up in call order, so they must be in place before the call
// that needs them. The model name, the wording of the user's message, the bypass header and the
// client's key decide which server is reached. One case drives UsageStats directly, without a
// gateway.
std::string chat_body(std::string_view model, std::string_view text) {
  // Both arguments are pasted into the JSON as they are, so a caller must pass text that is
  // already escaped. A bare quote or line break would make the body invalid.
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"system","content":"be brief"},)" +
         R"({"role":"user","content":")" + std::string(text) + R"("}],"temperature":0.5})";
}

// Member order matters on teardown: gw_ is declared last and so destroyed first, which ends the
// gateway while the two mock servers it calls still exist.
class ChatTest : public ::testing::Test {
 protected:
  ChatTest() : logs_(LogCapture::install()) {}

  // One mock server plays all the remote upstreams, so each gets its own path prefix and the
  // recorded target tells which was chosen: m1 goes to /v1, m2 to /plain/v1, and an unlisted model
  // to /default/v1. The name local-m selects the local server.
  config::Config base_config() {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = local_.base() + "/v1/chat/completions";
    c.server.upstream_url = remote_.base() + "/default/v1";
    // Only "primary" has a key and a user agent of its own. "plain" has neither, which lets tests
    // see what is sent when the configuration supplies nothing.
    c.upstreams = {{"primary", remote_.base() + "/v1", "secret", "corvanth-test/1", {"m1"}},
                   {"plain", remote_.base() + "/plain/v1", std::nullopt, std::nullopt, {"m2"}}};
    return c;
  }
  // Must run before post or stats, which both dereference gw_. The log lines of the gateway's own
  // start are thrown away here, so index 0 in a later take() is the first line of the first
  // request.
  void start(config::Config c) {
    gw_ = std::make_unique<Gateway>(std::move(c));
    logs_.take();
  }
  HttpResult post(const std::string& body, std::vector<std::string> headers = {}, bool h2 = false) {
    return http_call(json_post(gw_->base() + "/v1/chat/completions", body, std::move(headers), h2));
  }
  std::string stats() { return get_body(gw_->base() + "/stats"); }
  LogCapture& logs_;
  MockUpstream local_;
  MockUpstream remote_;
  std::unique_ptr<Gateway> gw_;
};

// Mixes headers that should reach the client with near misses. "x-ratelimit" lacks the dash that
// would make it a rate-limit header, and retry-after is for error answers only, so a 200 must drop
// both. The text/plain type is there to be replaced by application/json.
Script remote_answer(std::string remaining = "99") {
  Script s;
  s.headers = {{"content-type", "text/plain"},
               {"x-request-id", "req-123"},
               {"X-RateLimit-Remaining-Requests", std::move(remaining)},
               {"x-request-limit-foo", "bar"},
               {"x-ratelimit", "nodash"},
               {"retry-after", "3"}};
  s.body = R"({"id":"r","usage":{"prompt_tokens":12,"completion_tokens":5}})";
  return s;
}

TEST_F(ChatTest, RoutedRemoteCallRelaysAndRecords) {
  start(base_config());
  remote_.push(remote_answer());
  const std::string body = chat_body("m1", "hello there");
  // The same call is made over HTTP/1.1 and then HTTP/2, so the totals checked further down are
  // for two calls.
  for (bool h2 : {false, true}) {
    // The second answer's value replaces the first in /stats.
    if (h2) remote_.push(remote_answer("7"));
    // The client's token must not reach the upstream, because "primary" has its own key and that
    // one is sent instead.
    HttpResult r = post(body, {"Authorization: Bearer client-token", "X-Other: not forwarded"}, h2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"id":"r","usage":{"prompt_tokens":12,"completion_tokens":5}})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The upstream's x-request-id comes back under the gateway's own header name, and the original
    // name is checked to be absent.
    EXPECT_EQ(r.header("x-corvanth-request-id"), "req-123");
    EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), h2 ? "7" : "99");
    EXPECT_EQ(r.header("x-request-limit-foo"), "bar");
    EXPECT_EQ(r.count("x-ratelimit"), 0);
    EXPECT_EQ(r.count("retry-after"), 0);
    EXPECT_EQ(r.count("x-request-id"), 0);
  }
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(seen[0].header("user-agent"), "corvanth-test/1");
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_FALSE(seen[0].has("x-other"));
  EXPECT_EQ(seen[0].body,
            R"({"model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hello there"}],)"
            R"("temperature":0.5})");

  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO corvanth::server: Chat completion request: model=m1, messages=2, stream=false, bypass=false");
  EXPECT_TRUE(lines[1].starts_with("INFO corvanth::server: Non-stream complete (model=m1 elapsed=")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("s status=200 OK)")) << lines[1];
  const std::string s = stats();
  // Two answers of 12 and 5 tokens add up to 24 in and 10 out, 34 in total. Counters add up, but a
  // rate-limit value is overwritten, so only the later "7" is left.
  EXPECT_NE(s.find(R"("remote":{"bypass_requests":0,"input_tokens":24,"output_tokens":10,"requests":2,)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("per_model":{"m1":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":24,"output_tokens":10,"rate_limits":{"x-ratelimit-remaining-requests":"7","x-request-limit-foo":"bar"},"reasoning_tokens":0,"requests":2,"stream_requests":0,"total_tokens":34,"unpriced_requests":2}})"), std::string::npos) << s;
  // Reading /stats is not itself counted, or this would be more than the two chat calls.
  EXPECT_NE(s.find(R"("requests_processed":2)"), std::string::npos);
}

// Bodies past the client's default upload buffer, near the largest one, and
// a small one after them on the same connection arrive whole.
TEST_F(ChatTest, LargeBodiesReachTheUpstreamWhole) {
  start(base_config());
  std::vector<std::string> bodies;
  // The shifts give 307200 and 1945600 bytes. The 100-byte body comes last to show that nothing of
  // the large ones is left over on the connection.
  for (std::size_t size : {300u << 10, 1900u << 10, 100u}) {
    std::string text;
    while (text.size() < size) text += "line " + std::to_string(text.size()) + R"(: \"quoted\"\n)";
    bodies.push_back(chat_body("m1", text));
  }
  for (const std::string& body : bodies) {
    remote_.push(remote_answer());
    EXPECT_EQ(post(body).status, 200);
  }
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), bodies.size());
  // Each as the client wrote it.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(seen[i].body.size(), bodies[i].size()) << i;
    // A plain truth check instead of EXPECT_EQ keeps a failure from printing nearly two megabytes
    // twice. The size check before it gives the useful numbers.
    EXPECT_TRUE(seen[i].body == bodies[i]) << i;
  }
}

TEST_F(ChatTest, RateLimitHeadersWithOddBytesAreNeitherCopiedNorRecorded) {
  start(base_config());
  Script s;
  // One value is plain ASCII, one has bytes above 0x7f and one ends in the DEL control character.
  // Just the offending headers are dropped: the call still succeeds and the good one is relayed.
  s.headers = {{"x-ratelimit-good", "1"}, {"x-ratelimit-bad", "caf\xc3\xa9"}, {"x-request-id", "id\x7f"}};
  remote_.push(s);
  HttpResult r = post(chat_body("m1", "hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-ratelimit-good"), "1");
  EXPECT_EQ(r.count("x-ratelimit-bad"), 0);
  EXPECT_EQ(r.count("x-corvanth-request-id"), 0);
  EXPECT_NE(stats().find(R"("rate_limits":{"x-ratelimit-good":"1"})"), std::string::npos);
}

TEST_F(ChatTest, UpstreamAnswersThatAreNotAnswers) {
  start(base_config());
  // An informational status as the final answer is an upstream failure.
  Script upgrade;
  // 101 would switch protocols, which a chat call never asked for, so the client gets a 502 and
  // not the 101 itself.
  upgrade.status = 101;
  upgrade.headers = {{"upgrade", "websocket"}, {"connection", "upgrade"}};
  remote_.push(upgrade);
  HttpResult r = post(chat_body("m1", "hello"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR")")) << r.body;
  // Header names that are not tokens are neither relayed nor recorded.
  Script odd;
  // The literal is split after \x7f because a following "b" would be read as another hex digit of
  // the escape.
  odd.headers = {{"x-ratelimit-a\x7f" "b", "1"}, {"x-ratelimit-ok", "2"}};
  remote_.push(odd);
  r = post(chat_body("m1", "hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-ratelimit-ok"), "2");
  // The two sides are equal exactly when the count of the odd header is zero.
  EXPECT_EQ(r.headers.size(), r.headers.size() - r.count("x-ratelimit-a\x7f" "b"));
  // Looks through every relayed name, so the header would also be found if it came through in a
  // changed form.
  for (const auto& [name, value] : r.headers) EXPECT_EQ(name.find('\x7f'), std::string::npos) << name;
  EXPECT_NE(stats().find(R"("rate_limits":{"x-ratelimit-ok":"2"})"), std::string::npos) << stats();
}

TEST_F(ChatTest, OversizedUpstreamBodiesFailTheCall) {
  config::Config c = base_config();
  // Small enough that both answers below exceed it: 5000 bytes with a known length, and a stream
  // that grows past it.
  c.server.max_upstream_body_bytes = 4096;
  start(c);
  Script whole;
  whole.body = std::string(5000, 'x');
  remote_.push(whole);
  HttpResult r = post(chat_body("m1", "hello"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Failed to read upstream response"), std::string::npos) << r.body;
  // A chunked body that never ends is cut at the limit, not read on.
  Script endless;
  endless.stream = true;
  endless.headers = {{"content-type", "application/json"}};
  // One piece of 1000 bytes is under the limit, so the call can fail only because the gateway adds
  // up what it has received. The fifth piece takes the sum to 5000, past 4096.
  endless.chunks = {{std::chrono::milliseconds(0), std::string(1000, 'y')}};
  endless.endless = true;
  remote_.push(endless);
  r = post(chat_body("m1", "hello"));
  EXPECT_EQ(r.status, 502);
  // The 502 alone would not show that reading stopped. The mock server must also see its
  // connection dropped, or an endless answer would go on using the upstream connection.
  ASSERT_TRUE(remote_.wait_abandoned(1));
  auto lines = logs_.take();
  std::size_t failures = 0;
  for (const auto& l : lines) {
    if (l.starts_with("ERROR corvanth::server: Non-stream read failed (model=m1 ")) {
      ++failures;
      EXPECT_NE(l.find("the body is larger than 4096 bytes"), std::string::npos) << l;
    }
  }
  // One failure from the body of known length and one from the endless one, both reported with the
  // same limit text.
  EXPECT_EQ(failures, 2u);
  // A body within the limit still passes.
  remote_.push(Script{});
  EXPECT_EQ(post(chat_body("m1", "hello")).status, 200);
}

TEST_F(ChatTest, CredentialsInUpstreamUrlsAreNeverShown) {
  config::Config c = base_config();
  c.upstreams[0].url = remote_.base() + "/v1?api-key=s3cret";
  c.upstreams[1].url = "http://user:pa55word@" + refused_base().substr(7) + "/v1?api-key=s3cret";
  start(c);
  remote_.push(remote_answer());
  // The path is extended before the query, which is kept.
  EXPECT_EQ(post(chat_body("m1", "hello")).status, 200);
  ASSERT_EQ(remote_.requests().size(), 1u);
  // Hiding applies only to what is displayed. The upstream still receives the real query value,
  // without which it could not accept the call.
  EXPECT_EQ(remote_.requests()[0].target, "/v1/chat/completions?api-key=s3cret");
  HttpResult r = post(chat_body("m2", "hello"));
  EXPECT_EQ(r.status, 502);
  const std::string s = stats();
  std::string lines;
  for (const auto& l : logs_.take()) lines += l + "\n";
  // The three places where a configured URL can surface: the error sent to the client, the /stats
  // page and the log.
  for (const std::string& shown : {r.body, s, lines}) {
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pa55word"), std::string::npos) << shown;
  }
  // The user part is masked but the host stays readable, so the message still tells which upstream
  // failed.
  EXPECT_NE(r.body.find("http://***@127.0.0.1:"), std::string::npos) << r.body;
  EXPECT_NE(s.find("/v1?api-key=***"), std::string::npos) << s;
}

TEST_F(ChatTest, LongModelNamesAreRefused) {
  start(base_config());
  HttpResult r = post(chat_body(std::string(257, 'm'), "hello"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: model name is longer than 256 bytes"}})");
  // The refusal comes before any upstream is called, so an overlong name costs no remote request.
  EXPECT_TRUE(remote_.requests().empty());
  remote_.push(Script{});
  // 256 is the last accepted length. The name is in no upstream's list, so it goes to the default
  // upstream.
  EXPECT_EQ(post(chat_body(std::string(256, 'm'), "hello")).status, 200);
}

// Model names come from clients, so the per-model table needs a limit. The first kMaxModels names
// get entries of their own and later new names share the single kOtherModels entry.
TEST(UsageStatsTest, DistinctModelsAreBounded) {
  server::UsageStats usage;
  // Ten names more than the table holds: model-0 up to model-(kMaxModels - 1) fill it, and the
  // last ten fall into the shared entry.
  for (std::size_t i = 0; i < server::kMaxModels + 10; ++i) {
    usage.record_call(server::Call::Remote, "model-" + std::to_string(i), std::nullopt,
                      api::TokenUsage{.input = 1, .output = 2}, {});
  }
  // A full table still finds names it already has, so model-0 is counted under its own entry while
  // the new name goes to the shared one.
  usage.record_stream_start(server::Side::Remote, "model-0", std::nullopt);
  usage.record_stream_start(server::Side::Remote, "yet-another", std::nullopt);
  const server::UsageCounters c = usage.snapshot();
  ASSERT_EQ(c.per_model.size(), server::kMaxModels + 1);
  const server::ModelUsage& other = c.per_model.at(std::string(server::kOtherModels));
  // Ten calls of 2 output tokens give the 20 below. The stream start raises only stream_requests,
  // so requests stays at 10.
  EXPECT_EQ(other.requests, 10u);
  EXPECT_EQ(other.stream_requests, 1u);
  EXPECT_EQ(other.output_tokens, 20u);
  EXPECT_EQ(c.per_model.at("model-0").stream_requests, 1u);
}

TEST_F(ChatTest, BypassSkipsClassificationLogsAndRequestId) {
  start(base_config());
  remote_.push(remote_answer());
  // "run the build" would normally be answered by the local server, so an untouched local_ shows
  // that the header skipped classification. The upper-case value shows that its case does not
  // matter.
  HttpResult r = post(chat_body("m1", "run the build"), {"x-corvanth-bypass: TRUE"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.count("x-corvanth-request-id"), 0);
  EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "99");
  EXPECT_TRUE(local_.requests().empty());
  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO corvanth::server: Chat completion request: model=m1, messages=2, stream=false, bypass=true");
  // A bypassed call has its own counter and leaves "requests" at 0, yet its tokens are added to
  // the same totals.
  EXPECT_NE(stats().find(R"("remote":{"bypass_requests":1,"input_tokens":12,"output_tokens":5,"requests":0,)"), std::string::npos);
}

TEST_F(ChatTest, UpstreamErrorStatusesAreRelayed) {
  config::Config c = base_config();
  // The query is added so that the log check below can show that it is left out of the reported
  // URL.
  c.upstreams[0].url += "?api-version=2";
  start(c);
  // A client error, a server error and a code with no registered reason phrase. All three must
  // pass through unchanged, body included, even though the body is not JSON.
  for (int status : {429, 500, 599}) {
    Script s;
    s.status = status;
    s.body = "not json at all";
    s.headers = {{"Retry-After", "7"}, {"retry-after-ms", "6500"}, {"content-type", "text/plain"}};
    remote_.push(s);
    HttpResult r = post(chat_body("m1", "hello"));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "not json at all");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Clients back off by these.
    EXPECT_EQ(r.header("retry-after"), "7");
    EXPECT_EQ(r.header("retry-after-ms"), "6500");
  }
  // Retry hints are passed to the client but are not kept among the recorded rate limits.
  EXPECT_EQ(stats().find("retry-after"), std::string::npos);
  auto lines = logs_.take();
  // Three lines for each call: request, completion, relayed error. The completions are at 1, 4 and
  // 7 and the errors at 2, 5 and 8. A 429 is worded as refused and a 500 as failed.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(lines[1].ends_with("status=429 Too Many Requests)")) << lines[1];
  // Each relayed error says so once, with its status and what it said.
  // Each names the upstream and the URL it called, without its query.
  const std::string at = "upstream=primary, url=" + remote_.base() + "/v1/chat/completions";
  EXPECT_EQ(lines[2], "WARN corvanth::server: Request refused (dialect=chat, status=429, code=http_429, " + at +
                          "): not json at all");
  EXPECT_EQ(lines[5], "WARN corvanth::server: Request failed (dialect=chat, status=500, code=http_500, " + at +
                          "): not json at all");
  EXPECT_TRUE(lines[7].ends_with("status=599 <unknown status code>)")) << lines[7];
  // Failed answers still count as requests. They add no tokens, since no usage can be read from a
  // body that is not JSON.
  EXPECT_NE(stats().find(R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":3,)"), std::string::npos);
}

TEST_F(ChatTest, UnreachableUpstream) {
  config::Config c = base_config();
  c.upstreams[0].url = refused_base() + "/v1";
  start(c);
  HttpResult r = post(chat_body("m1", "hello"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )")) << r.body;
  // The cause is the client's to read too, not only the log's.
  EXPECT_NE(r.body.find(" \xe2\x86\x92 Couldn't connect to server \xe2\x86\x92 Failed to connect to 127.0.0.1 port "),
            std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Connection refused"), std::string::npos) << r.body;
  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("ERROR corvanth::server: Non-stream connect failed (model=m1 elapsed=")) << lines[1];
  // The size counts message text and not the JSON around it: "be brief" is 8 bytes and "hello" is
  // 5, which makes 13.
  EXPECT_NE(lines[1].find("s body_bytes=~13 connect=true timeout=false): "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" \xe2\x86\x92 "), std::string::npos);
  EXPECT_TRUE(lines[2].starts_with("WARN corvanth::server: Request failed (dialect=chat, status=502, code=UPSTREAM_ERROR): "
                                   "Upstream error: Failed to call upstream: ")) << lines[2];
  // The bypass path answers the same without a line of its own.
  HttpResult b = post(chat_body("m1", "hello"), {"x-corvanth-bypass: true"});
  EXPECT_EQ(b.status, 502);
  // With the refusal warning filtered out, only the request line remains. The normal path above
  // also wrote a connect failure.
  EXPECT_EQ(without_refusals(logs_.take()).size(), 1u);
}

TEST_F(ChatTest, FastLocalSendsTrimmedRequestToLocalModel) {
  start(base_config());
  // No Script is queued on local_, so the mock server gives its default answer of 3 and 4 tokens,
  // which /stats then shows under "llm".
  HttpResult r = post(chat_body("m1", "run the build"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"x","usage":{"prompt_tokens":3,"completion_tokens":4}})");
  auto seen = local_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_FALSE(seen[0].has("user-agent"));
  // The body differs from the client's only in the model name, which becomes the configured local
  // one. "messages 2/2" in the log says that both messages were kept.
  EXPECT_EQ(seen[0].body,
            R"({"model":"local-m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"run the build"}],)"
            R"("temperature":0.5})");
  EXPECT_TRUE(remote_.requests().empty());
  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "INFO corvanth::server: Fast routing (non-stream): intent=SHELL conf=0.80 \xe2\x86\x92 local LLM, messages 2/2");
  EXPECT_TRUE(lines[2].starts_with("INFO corvanth::server: Local LLM complete (model=local-m elapsed=")) << lines[2];
  EXPECT_NE(stats().find(R"("llm":{"input_tokens":3,"output_tokens":4,"requests":1,)"), std::string::npos);
}

// The second call of a tool loop, as the OpenAI clients and agent frameworks
// send it: a developer message, the assistant's tool call with null content,
// the tool's result, one stop string and a tool without a description.
TEST_F(ChatTest, ToolTurnsReachBothSidesAsSent) {
  const std::string messages =
      R"([{"role":"developer","content":"be brief"},{"role":"user","content":"TEXT"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"sh","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"done","tool_call_id":"c1"}])";
  // Builds the same conversation for any model and text, so the expected bodies come from the
  // template that made the request and any other difference shows up.
  auto body = [&](std::string_view model, std::string_view text) {
    std::string m = messages;
    m.replace(m.find("TEXT"), 4, text);
    return R"({"model":")" + std::string(model) + R"(","messages":)" + m +
           R"(,"tools":[{"type":"function","function":{"name":"sh","parameters":{}}}],"stop":"END"})";
  };
  start(base_config());
  // Meant for the second call. The first goes to local_ and does not use it up.
  remote_.push(remote_answer());
  // The newest user message asks for a command: the local server answers,
  // and gets the developer message as a system message.
  EXPECT_EQ(post(body("m1", "run the build")).status, 200);
  // A question goes to the remote upstream, which gets every byte as sent.
  EXPECT_EQ(post(body("m1", "why is the sky blue")).status, 200);
  auto local = local_.requests();
  ASSERT_EQ(local.size(), 1u);
  std::string want_local = body("local-m", "run the build");
  // The first "developer" in the string is the role, 9 characters long. Everything else must
  // match, including the null content and the single stop string.
  want_local.replace(want_local.find("developer"), 9, "system");
  EXPECT_EQ(local[0].body, want_local);
  auto remote = remote_.requests();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].body, body("m1", "why is the sky blue"));
}

TEST_F(ChatTest, FastLocalFailureFallsBackToRemoteWithTheFullRequest) {
  config::Config c = base_config();
  c.llm.endpoint = refused_base() + "/v1/chat/completions";
  start(c);
  remote_.push(remote_answer());
  const std::string body = chat_body("m1", "run the build");
  HttpResult r = post(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-corvanth-request-id"), "req-123");
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The fallback must send the client's own model name, m1. Reusing the request prepared for the
  // local server would ask the remote upstream for local-m.
  EXPECT_EQ(seen[0].body,
            R"({"model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"run the build"}],)"
            R"("temperature":0.5})");
  auto lines = logs_.take();
  // In order: the request, the choice of the local server, its failure, the warning about falling
  // back, and the remote completion.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[1].starts_with("INFO corvanth::server: Fast routing (non-stream): intent=SHELL conf=0.80 \xe2\x86\x92"));
  EXPECT_TRUE(lines[2].starts_with("ERROR corvanth::server: Local LLM failed (model=local-m elapsed=")) << lines[2];
  EXPECT_NE(lines[2].find("s connect=true timeout=false): "), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("WARN corvanth::server: Fast routing (non-stream): local LLM unavailable "
                                   "(Upstream error: Failed to call local LLM: ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("), falling back to remote")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("INFO corvanth::server: Non-stream complete (model=m1 ")) << lines[4];
}

TEST_F(ChatTest, LocalBadRequestIsRelayedWithoutFallback) {
  start(base_config());
  Script s;
  s.status = 400;
  s.body = R"({"error":"request exceeds the context size"})";
  local_.push(s);
  // An answer from the local server, even an error, is not the same as a server that cannot be
  // reached. A 400 finds fault with the request, so it goes back to the client and is not tried
  // again remotely.
  HttpResult r = post(chat_body("m1", "run the build"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, s.body);
  EXPECT_TRUE(remote_.requests().empty());
}

TEST_F(ChatTest, BudgetExceededGoesRemote) {
  start(base_config());
  remote_.push(remote_answer());
  // Without a system message nothing is left once the only message is dropped.
  HttpResult r = post(R"({"model":"m1","messages":[{"role":"user","content":"run )" + std::string(13000, 'x') + "\"}]}");
  EXPECT_EQ(r.status, 200);
  auto lines = logs_.take();
  ASSERT_GE(lines.size(), 2u);
  // The budget is one and a half bytes per context token: 8192 * 3 / 2 = 12288, which is less than
  // 13204. The suggested 8803 is the smallest setting that fits, as 8802 gives 13203 and 8803
  // gives 13204.5.
  EXPECT_EQ(lines[1], "INFO corvanth::server: Fast routing (non-stream): intent=SHELL conf=0.80 \xe2\x80\x94 all 1 messages "
                      "exceed local budget (13204 bytes of text against 12288 for llm.max_context 8192; 8803 or more "
                      "takes them), falling back");
  EXPECT_TRUE(local_.requests().empty());
}

TEST_F(ChatTest, ExplicitLocalFailureHasNoFallback) {
  config::Config c = base_config();
  c.llm.endpoint = refused_base() + "/v1/chat/completions";
  start(c);
  // "hello" is not a command, so the local server is chosen by the model name alone. A client that
  // names the local model gets the failure, not an answer from another model.
  HttpResult r = post(chat_body("local-m", "hello"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call local LLM: )")) << r.body;
  EXPECT_TRUE(remote_.requests().empty());
  auto lines = without_refusals(logs_.take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("ERROR corvanth::server: Local LLM failed (model=local-m ")) << lines[1];
}

TEST_F(ChatTest, UnusableLocalEndpointIsNotAConnectFailure) {
  config::Config c = base_config();
  c.llm.endpoint = "not a url";
  start(c);
  HttpResult r = post(chat_body("local-m", "hello"));
  EXPECT_EQ(r.status, 502);
  auto lines = without_refusals(logs_.take());
  ASSERT_EQ(lines.size(), 2u);
  // No connection was attempted, so the log must not blame one. A refused port gives connect=true
  // in the same place.
  EXPECT_NE(lines[1].find("connect=false timeout=false"), std::string::npos) << lines[1];
}

TEST_F(ChatTest, ClientCredentialsPassThroughWithoutUpstreamKey) {
  start(base_config());
  remote_.push(Script{});
  remote_.push(Script{});
  // The Basic scheme shows that the header is passed on as received and not rebuilt as a Bearer
  // token.
  post(chat_body("m2", "hello"), {"Authorization: Basic abc"});
  post(chat_body("unlisted", "hello"));
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/plain/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Basic abc");
  EXPECT_FALSE(seen[0].has("user-agent"));
  EXPECT_EQ(seen[1].target, "/default/v1/chat/completions");
  // With no client credential and no configured key, the header is left out and not sent empty.
  EXPECT_FALSE(seen[1].has("authorization"));
}

TEST_F(ChatTest, ProfilesSelectUpstreamsAndCountPerProfile) {
  config::Config c = base_config();
  // The chain reverses the order in base_config, so reaching /plain shows that the profile's order
  // decides. The model "other" is in neither upstream's list and so cannot have made the choice.
  c.api_key_profiles = {{"alice", "k-alice", {"plain", "primary"}}};
  start(c);
  remote_.push(Script{});
  HttpResult r = post(chat_body("other", "hello"), {"Authorization: Bearer k-alice"});
  EXPECT_EQ(r.status, 200);
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/plain/v1/chat/completions");
  // The key that picked the profile is also forwarded, because "plain" has no key to replace it.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k-alice");
  EXPECT_NE(stats().find(R"("per_profile":{"alice":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":3,"output_tokens":4,"reasoning_tokens":0,"requests":1,"stream_requests":0,"total_tokens":7,"unpriced_requests":1}})"), std::string::npos);
}

// A redirect is followed with the same method and body, and the next call
// goes to the configured URL again, not to where the last one was sent.
TEST_F(ChatTest, RedirectsAreFollowedPerCall) {
  start(base_config());
  Script moved;
  moved.status = 307;
  // A path without a host is resolved against the upstream that sent it, so the redirected call
  // comes back to the same mock server.
  moved.headers = {{"location", "/moved/v1/chat/completions"}};
  moved.body = "";
  remote_.push(moved);
  remote_.push(Script{});
  remote_.push(Script{});
  const std::string body = chat_body("m1", "hello");
  EXPECT_EQ(post(body).status, 200);
  EXPECT_EQ(post(body).status, 200);
  auto seen = remote_.requests();
  // The first call makes two requests, the original and the redirected one, and the second call
  // makes one. A remembered redirect would show as /moved in the third target.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[1].target, "/moved/v1/chat/completions");
  // A 307 keeps the method and the body. Turning the call into a GET would lose the chat request.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, body);
  EXPECT_EQ(seen[2].target, "/v1/chat/completions");
}

TEST_F(ChatTest, StalledUpstreamTimesOut) {
  config::Config c = base_config();
  c.server.upstream_timeout_secs = 1;
  start(c);
  Script stall;
  // The mock server takes the request and stays silent, so the one-second limit ends the wait. The
  // log therefore reports a timeout and not a connect failure.
  stall.never_answer = true;
  remote_.push(stall);
  HttpResult r = post(chat_body("m1", "hello"));
  EXPECT_EQ(r.status, 502);
  auto lines = without_refusals(logs_.take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("connect=false timeout=true"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvanth::testing
