// Gemini's models/{model}:generateContent, :streamGenerateContent and
// :countTokens end to end: translated to chat completions for the local
// server and chat upstreams, passed through unchanged to a Gemini upstream.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

// Drives Gemini requests through a gateway set up with three mock servers: a local one, a chat
// upstream and a Gemini upstream. A test starts the gateway, queues scripted replies on the mock
// that should be asked, posts, and then checks both the client's answer and what the mocks
// received. The model in the path picks the mock, so an empty request list on another one shows
// that nothing went astray. Token counts are read back from the gateway's stats, which add up over
// a test. Text given to the body helpers goes into the JSON unescaped, so it must hold no quotes
// or backslashes.
std::string gemini_body(std::string_view text) {
  return R"({"systemInstruction":{"parts":[{"text":"be brief"}]},"contents":[{"role":"user","parts":[{"text":")" +
         std::string(text) + R"("}]}],"generationConfig":{"maxOutputTokens":64}})";
}

Script chat_answer(std::string text = "Blue light scatters.") {
  Script s;
  s.body = R"({"id":"c1","model":"up","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":")" +
           text + R"("}}],"usage":{"prompt_tokens":11,"completion_tokens":4}})";
  return s;
}

class GeminiTest : public ::testing::Test {
 protected:
  GeminiTest() : logs_(LogCapture::install()) {}

  // Returned by value so that a test can change it before start(). It sets no key profiles, and
  // the tests that use it unchanged send their requests without a key or with one the gateway was
  // never told about. The default upstream shares the chat mock but has its own path prefix, so a
  // request's target tells whether it went to the gpt upstream (/v1) or the default one
  // (/default/v1).
  config::Config base_config() {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = local_.base() + "/v1/chat/completions";
    c.server.upstream_url = chat_.base() + "/default/v1";
    c.upstreams = {{"gpt", chat_.base() + "/v1", "sk-chat", std::nullopt, {"gpt-x"}, "chat"},
                   {"google", gemini_.base() + "/v1beta", "g-key", std::nullopt, {"gemini-x"}, "gemini"}};
    return c;
  }
  void start(config::Config c) {
    gw_ = std::make_unique<Gateway>(std::move(c));
    // Drops what was logged while starting, so that the first line a test takes afterwards belongs
    // to its own request.
    logs_.take();
  }
  HttpResult post(std::string_view path, const std::string& body, std::vector<std::string> headers = {}) {
    return http_call(json_post(gw_->base() + std::string(path), body, std::move(headers)));
  }
  std::string stats() { return get_body(gw_->base() + "/stats"); }

  // The mocks are declared before gw_ and so are destroyed after it; the gateway never outlives
  // the servers its config points to.
  LogCapture& logs_;
  MockUpstream local_;
  MockUpstream chat_;
  MockUpstream gemini_;
  std::unique_ptr<Gateway> gw_;
};

TEST_F(GeminiTest, TranslatedForAChatUpstream) {
  start(base_config());
  chat_.push(chat_answer());
  HttpResult r = post("/v1beta/models/gpt-x:generateContent", gemini_body("why is the sky blue"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The total is not in the upstream's usage but is summed: 11 prompt tokens and 4 completion
  // tokens give 15. The modelVersion is the "up" the upstream reported, not the gpt-x that was
  // asked for.
  EXPECT_EQ(r.body,
            R"({"candidates":[{"content":{"parts":[{"text":"Blue light scatters."}],"role":"model"},"finishReason":"STOP","index":0}],)"
            R"("usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":4,"totalTokenCount":15},"modelVersion":"up","responseId":"c1"})");
  auto seen = chat_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  // The system instruction becomes a leading system message, which is why the log line below
  // counts two messages for one Gemini turn. maxOutputTokens arrives as max_tokens.
  EXPECT_EQ(seen[0].body, R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},)"
                          R"({"role":"user","content":"why is the sky blue"}],"max_tokens":64})");
  const auto lines = logs_.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "INFO corvanth::server: Gemini request: model=gpt-x, messages=2, stream=false, bypass=false");
  EXPECT_NE(stats().find(R"("gpt-x":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":11,"output_tokens":4,)"), std::string::npos) << stats();
}

// A busy local server is backed off from like a busy upstream: its
// Retry-After and limits reach the client, Retry-After also as RetryInfo.
TEST_F(GeminiTest, ABusyLocalServerSaysWhenToComeBack) {
  start(base_config());
  Script busy;
  busy.status = 429;
  busy.headers = {{"content-type", "application/json"}, {"retry-after", "7"}, {"x-ratelimit-remaining-requests", "0"}};
  busy.body = R"({"error":{"message":"Too many requests","type":"requests"}})";
  local_.push(busy);
  HttpResult r = post("/v1beta/models/local-m:generateContent", gemini_body("why is the sky blue"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("retry-after"), "7");
  EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "0");
  EXPECT_EQ(r.body, R"({"error":{"code":429,"message":"Too many requests","status":"RESOURCE_EXHAUSTED","details":[)"
                    R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"7s"}]}})");
  // One request means the 429 was not retried, and the empty chat list means it did not fall over
  // to an upstream.
  EXPECT_EQ(local_.requests().size(), 1u);
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(GeminiTest, StreamsAsEventsOrAsOneArray) {
  start(base_config());
  // The finish reason and the usage come in separate chunks, and the later chunks carry no model.
  // The answer needs all three put together, so the translation has to remember the model and hold
  // back the finish until the usage is in.
  const std::vector<std::string> chunks = {
      "data: {\"id\":\"c2\",\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n",
      "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
      "data: {\"id\":\"c2\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n"};
  const std::string first = R"({"candidates":[{"content":{"parts":[{"text":"Hi"}],"role":"model"},"index":0}],"modelVersion":"up","responseId":"c2"})";
  // Chunks two and three merge into this one event: STOP from the second, and 9 + 1 = 10 tokens
  // from the third. The [DONE] marker has no counterpart in Gemini's stream and is not passed on.
  const std::string last = R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP","index":0}],)"
                           R"("usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":1,"totalTokenCount":10},"modelVersion":"up","responseId":"c2"})";
  chat_.push(event_stream(chunks));
  HttpResult r = post("/v1beta/models/gpt-x:streamGenerateContent?alt=sse", gemini_body("why"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.body, "data: " + first + "\r\n\r\ndata: " + last + "\r\n\r\n");
  // The gateway asks for usage itself, since the Gemini body says nothing of it; the token counts
  // in the last event and in the stats rest on that final chunk.
  EXPECT_NE(chat_.requests()[0].body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos);
  EXPECT_NE(stats().find(R"("gpt-x":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":9,"output_tokens":1,)"), std::string::npos) << stats();

  chat_.push(event_stream(chunks));
  // Without alt=sse the same two events come back as elements of one JSON array, parted by a comma
  // and CRLF. The /v1 prefix is used here in place of /v1beta, so that route is covered too.
  r = post("/v1/models/gpt-x:streamGenerateContent", gemini_body("why"));
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "[" + first + ",\r\n" + last + "]");
}

TEST_F(GeminiTest, PassedThroughUnchangedToAGeminiUpstream) {
  start(base_config());
  Script answer;
  // Thinking tokens are reported apart from candidate tokens but count as output: 2 + 3 = 5 for
  // this reply.
  answer.body = R"({"candidates":[{"content":{"parts":[{"text":"hi"}],"role":"model"},"finishReason":"STOP"}],)"
                R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"thoughtsTokenCount":3}})";
  gemini_.push(answer);
  const std::string body = gemini_body("why");
  HttpResult r = post("/v1beta/models/gemini-x:generateContent?key=caller", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer.body);
  Script stream;
  stream.headers = {{"content-type", "text/event-stream"}};
  stream.stream = true;
  // The prompt count appears in both events and must be counted once, as usage in a Gemini stream
  // is a running figure and not a share to add up. The CRLF line ends matter as well, since the
  // client must get these bytes unchanged.
  const std::string events = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}],\"usageMetadata\":{\"promptTokenCount\":5}}\r\n\r\n"
                             "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]},\"finishReason\":\"STOP\"}],"
                             "\"usageMetadata\":{\"promptTokenCount\":5,\"candidatesTokenCount\":7}}\r\n\r\n";
  stream.chunks = {{std::chrono::milliseconds(0), events}};
  gemini_.push(stream);
  r = post("/v1beta/models/gemini-x:streamGenerateContent?alt=sse", body, {"x-goog-api-key: caller"});
  EXPECT_EQ(r.body, events);
  auto seen = gemini_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The caller's key is gone from the query and the upstream's own g-key is sent in the header
  // instead, while alt=sse on the second call is kept.
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "g-key");
  EXPECT_EQ(seen[1].target, "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  // The sum of both calls: input 5 + 5 = 10, output 5 + 7 = 12. Adding the prompt count of both
  // stream events would make the input 15.
  EXPECT_NE(stats().find(R"("gemini-x":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":10,"output_tokens":12,)"), std::string::npos) << stats();
}

// (The shapes of its errors: error_shapes_test.cpp.)
TEST_F(GeminiTest, KeysInTheHeaderOrTheUrl) {
  config::Config c = base_config();
  // Once a profile exists, a request needs a known key. This one may use both upstreams, so the
  // calls below differ only in how the key is sent.
  c.api_key_profiles = {{"dev", "k-dev", {"gpt", "google"}}};
  // Index 1 is the google upstream in base_config(); reordering that list would take the key from
  // the wrong one.
  c.upstreams[1].api_key.reset();
  start(c);
  EXPECT_EQ(post("/v1beta/models/gpt-x:generateContent?key=wrong", gemini_body("why")).status, 401);
  chat_.push(chat_answer());
  EXPECT_EQ(post("/v1beta/models/gpt-x:generateContent", gemini_body("why"), {"x-goog-api-key: k-dev"}).status, 200);
  chat_.push(chat_answer());
  // The key is found behind another parameter too, not just at the start of the query.
  EXPECT_EQ(post("/v1beta/models/gpt-x:generateContent?alt=json&key=k-dev", gemini_body("why")).status, 200);
  // Without an upstream key, the caller's goes on as Gemini's header.
  gemini_.push(Script{});
  // The answer's status is left unchecked, as what counts here is the request that reached the
  // upstream: the key moved from the URL to the header, and the target has no query left.
  post("/v1beta/models/gemini-x:generateContent?key=k-dev", gemini_body("why"));
  ASSERT_EQ(gemini_.requests().size(), 1u);
  EXPECT_EQ(gemini_.requests()[0].header("x-goog-api-key"), "k-dev");
  EXPECT_EQ(gemini_.requests()[0].target, "/v1beta/models/gemini-x:generateContent");
}

// A model's name is one plain path segment: a name that would ask a Gemini
// upstream for another method or path (with the gateway's key) is refused,
// and nothing is sent.
TEST_F(GeminiTest, ModelNamesThatWouldChangeTheUpstreamsPathAreRefused) {
  start(base_config());
  // Covers a second method name with and without a fragment mark, slashes and a space in percent
  // encoding, and a bare fragment mark. Decoded, the third name reads gemini-x/../cached, which
  // would climb out of the models path.
  for (const std::string_view model : {"gemini-x:batchEmbedContents#", "gemini-x:batchEmbedContents", "gemini-x%2F..%2Fcached",
                                       "gemini%20x", "gemini-x#"}) {
    const HttpResult r = post("/v1beta/models/" + std::string(model) + ":generateContent", gemini_body("why"));
    EXPECT_EQ(r.status, 400) << model;
    EXPECT_EQ(r.body, R"({"error":{"code":400,"message":"The model name in the path may hold only letters, digits, '.', '-' and '_'","status":"INVALID_ARGUMENT"}})")
        << model;
  }
  EXPECT_TRUE(gemini_.requests().empty());
  EXPECT_TRUE(chat_.requests().empty());
  // The counterpart to the refusals: a name with a dot, dashes, an underscore and digits still
  // gets through, so the check is not too strict.
  gemini_.push(Script{});
  EXPECT_EQ(post("/v1beta/models/gemini-x_2.5-pro:generateContent", gemini_body("why")).status, 200);
}

TEST_F(GeminiTest, CountTokensEstimatedOrAskedOfTheUpstream) {
  start(base_config());
  // Nothing is queued on the chat mock, because the count is worked out in the gateway; the last
  // check of this test confirms that the mock was never asked.
  HttpResult r = post("/v1beta/models/gpt-x:countTokens", R"({"contents":[{"parts":[{"text":"four"}]}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"totalTokens":102})");  // (4 + 200) / 2
  Script counted;
  // Differs from the 102 estimated for the same body above, so getting 31 back proves that the
  // answer is the upstream's own.
  counted.body = R"({"totalTokens":31})";
  gemini_.push(counted);
  r = post("/v1beta/models/gemini-x:countTokens", R"({"contents":[{"parts":[{"text":"four"}]}]})");
  EXPECT_EQ(r.body, counted.body);
  EXPECT_EQ(gemini_.requests()[0].target, "/v1beta/models/gemini-x:countTokens");
  EXPECT_TRUE(chat_.requests().empty());
}

}  // namespace
}  // namespace corvanth::testing
