// POST /v1/messages and /v1/messages/count_tokens end to end: translated to
// chat completions for the local server and chat upstreams, passed through
// unchanged to an Anthropic upstream, whole and streamed.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

// Tests here start a gateway against three scripted mock servers, post a Messages request and
// compare the client's answer, what the mock recorded, the log and /stats. The model name picks
// the upstream (gpt-x for chat, claude-x for Anthropic), while a command such as "run the build"
// goes to the local server first. An answer has to be pushed before the post that uses it.
// messages_body joins its arguments into the JSON unescaped, so text must need no escaping and
// extra must begin with a comma.
std::string messages_body(std::string_view model, std::string_view text, std::string_view extra = "") {
  return R"({"model":")" + std::string(model) + R"(","max_tokens":64,"system":"be brief","messages":[{"role":"user","content":")" +
         std::string(text) + R"("}])" + std::string(extra) + "}";
}

// The first test finds these values again after translation: id c1 becomes msg_c1, finish_reason
// stop becomes end_turn, and the 11 and 4 tokens become input_tokens and output_tokens. The text
// goes into the JSON unescaped.
Script chat_answer(std::string text = "Blue light scatters.") {
  Script s;
  s.body = R"({"id":"c1","model":"up","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":")" +
           text + R"("}}],"usage":{"prompt_tokens":11,"completion_tokens":4}})";
  return s;
}

// The usage splits the prompt: 5 tokens are uncached and 100 were read from the cache, so /stats
// has to report 105 input tokens. Of the headers, request-id and the ratelimit one are expected at
// the client, x-unrelated is not.
Script native_answer() {
  Script s;
  s.headers = {{"content-type", "application/json"}, {"request-id", "req_9"},
               {"anthropic-ratelimit-requests-remaining", "41"}, {"x-unrelated", "no"}};
  s.body = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hi"}],)"
           R"("stop_reason":"end_turn","usage":{"input_tokens":5,"cache_read_input_tokens":100,"output_tokens":2}})";
  return s;
}

class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() : logs_(LogCapture::install()) {}

  // Tests change upstreams[1] by position, so the Anthropic entry must stay second. The default
  // upstream has a path of its own, /default/v1, so a request sent there would show in the target
  // the chat mock records.
  config::Config base_config() {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = local_.base() + "/v1/chat/completions";
    c.server.upstream_url = chat_.base() + "/default/v1";
    c.upstreams = {{"gpt", chat_.base() + "/v1", "sk-chat", std::nullopt, {"gpt-x"}, "chat"},
                   {"claude", anthropic_.base() + "/v1", "sk-ant", std::nullopt, {"claude-x"}, "anthropic"}};
    return c;
  }
  void start(config::Config c) {
    gw_ = std::make_unique<Gateway>(std::move(c));
    // Drained after the gateway is built, so lines logged up to here are gone and lines[0] in a
    // test belongs to its first request.
    logs_.take();
  }
  HttpResult post(std::string_view path, const std::string& body, std::vector<std::string> headers = {}) {
    return http_call(json_post(gw_->base() + std::string(path), body, std::move(headers)));
  }
  std::string stats() { return get_body(gw_->base() + "/stats"); }

  LogCapture& logs_;
  MockUpstream local_;
  MockUpstream chat_;
  MockUpstream anthropic_;
  // Declared last and so destroyed first: the gateway goes before the mock servers it talks to.
  std::unique_ptr<Gateway> gw_;
};

TEST_F(MessagesTest, TranslatedForChatUpstreamsAndTheLocalServer) {
  start(base_config());
  chat_.push(chat_answer());
  HttpResult r = post("/v1/messages", messages_body("gpt-x", "why is the sky blue"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The comparison is of exact text, so key order counts too. Usage details the chat answer did
  // not give come out as null, not as 0.
  EXPECT_EQ(r.body,
            R"({"id":"msg_c1","type":"message","role":"assistant","model":"up","content":[{"type":"text","text":"Blue light scatters."}],)"
            R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":11,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"output_tokens":4,"output_tokens_details":null}})");
  auto seen = chat_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-chat");
  // A chat upstream must not see the headers that belong to the Anthropic protocol.
  EXPECT_FALSE(seen[0].has("anthropic-version"));
  // The system prompt has become the first message, ahead of the user's.
  EXPECT_EQ(seen[0].body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"why is the sky blue"}],"max_tokens":64})");

  // A command goes to the local server, with the local model.
  local_.push(chat_answer("Done."));
  r = post("/v1/messages", messages_body("gpt-x", "run the build"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("text":"Done.")"), std::string::npos) << r.body;
  ASSERT_EQ(local_.requests().size(), 1u);
  EXPECT_NE(local_.requests()[0].body.find(R"("model":"local-m")"), std::string::npos);
  const auto lines = logs_.take();
  // The posted body has one message and a system prompt; the line counts the two messages of the
  // translated form.
  EXPECT_EQ(lines[0], "INFO corvanth::server: Messages request: model=gpt-x, messages=2, stream=false, bypass=false");
}

TEST_F(MessagesTest, ToolsOnlyAnthropicRunsAreLeftOutWithOneWarning) {
  start(base_config());
  chat_.push(chat_answer());
  // Two tools with an Anthropic type and one plain function. The function's input_schema is
  // expected upstream as its parameters.
  const std::string tools = R"(,"tools":[{"type":"web_search_20250305","name":"web_search"},)"
                            R"({"type":"code_execution_20250522","name":"code_execution"},{"name":"f","input_schema":{}}])";
  EXPECT_EQ(post("/v1/messages", messages_body("gpt-x", "why", tools)).status, 200);
  // The match runs from the opening to the closing bracket of the array, so it also proves that f
  // is the sole tool left.
  EXPECT_NE(chat_.requests()[0].body.find(R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}])"),
            std::string::npos);
  int warnings = 0;
  for (const std::string& line : logs_.take()) {
    if (line.starts_with("WARN")) {
      ++warnings;
      EXPECT_EQ(line, "WARN corvanth::server: Translating (model=gpt-x): tools that only Anthropic runs are left out: "
                      "\"web_search\", \"code_execution\"");
    }
  }
  EXPECT_EQ(warnings, 1);
  // Passed through, nothing is left out and nothing is said.
  anthropic_.push(native_answer());
  EXPECT_EQ(post("/v1/messages", messages_body("claude-x", "why", tools)).status, 200);
  // The loop above already took the first request's lines, so its warning cannot be found here.
  for (const std::string& line : logs_.take()) EXPECT_FALSE(line.starts_with("WARN")) << line;
}

TEST_F(MessagesTest, PassedThroughUnchangedToAnAnthropicUpstream) {
  config::Config c = base_config();
  c.upstreams[1].user_agent = "corvanth-test/1";
  start(c);
  anthropic_.push(native_answer());
  // The thinking field is part of the body compared below, so a passthrough that parsed and
  // rebuilt the request without it would fail.
  const std::string body = messages_body("claude-x", "why is the sky blue", R"(,"thinking":{"type":"enabled","budget_tokens":1024})");
  HttpResult r = post("/v1/messages", body,
                      {"x-api-key: caller-key", "anthropic-version: 2023-06-01", "anthropic-beta: a-2025", "anthropic-beta: b-2025"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, native_answer().body);
  EXPECT_EQ(r.header("request-id"), "req_9");
  EXPECT_EQ(r.header("anthropic-ratelimit-requests-remaining"), "41");
  EXPECT_EQ(r.header("x-unrelated"), "");
  auto seen = anthropic_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].body, body);
  // The upstream has a key configured, and it replaces the caller-key that the client sent.
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("user-agent"), "corvanth-test/1");
  // The client sent anthropic-beta on two lines. Counting them shows that neither was dropped and
  // that they were not joined into one.
  int betas = 0;
  for (const http::Header& h : seen[0].headers) betas += iequals(h.name, "anthropic-beta") ? 1 : 0;
  EXPECT_EQ(betas, 2);
  // Input is counted with its cached part: 5 + 100 = 105, while cache_read_tokens keeps the 100
  // apart.
  EXPECT_NE(stats().find(R"("claude-x":{"cache_read_tokens":100,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":105,"output_tokens":2,)"), std::string::npos) << stats();
}

TEST_F(MessagesTest, WithoutAnUpstreamKeyTheCallersCredentialsGoThrough) {
  config::Config c = base_config();
  // With no key of its own the upstream has nothing to put in place of the caller's credential, so
  // that one must arrive in the header it came in.
  c.upstreams[1].api_key.reset();
  // No upstream lists the model: the first anthropic upstream takes it.
  start(c);
  post("/v1/messages", messages_body("claude-other", "why"), {"x-api-key: caller-key"});
  post("/v1/messages", messages_body("claude-other", "why"), {"Authorization: Bearer oauth-token"});
  auto seen = anthropic_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-api-key"), "caller-key");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");  // the default
  // A bearer token stays a bearer token; no x-api-key is made from it.
  EXPECT_FALSE(seen[1].has("x-api-key"));
  EXPECT_EQ(seen[1].header("authorization"), "Bearer oauth-token");
}

// The upstream's key goes only where it was meant to go: a redirect within
// the Anthropic upstream keeps its x-api-key, one to another origin drops it.
TEST_F(MessagesTest, TheKeyHeaderStaysWithItsOrigin) {
  start(base_config());
  MockUpstream elsewhere;
  // The two redirects chain within one request: the first 307 answers the original post, the
  // second answers /moved on the same mock and leads to the other server. Their order in the queue
  // is therefore the order of the hops.
  for (const std::string& location : {anthropic_.base() + "/moved/v1/messages", elsewhere.base() + "/v1/messages"}) {
    Script moved;
    moved.status = 307;
    moved.headers = {{"location", location}};
    // A default Script has a body of its own, so it is cleared for the redirect.
    moved.body = "";
    anthropic_.push(moved);
  }
  elsewhere.push(native_answer());
  EXPECT_EQ(post("/v1/messages", messages_body("claude-x", "hi")).status, 200);
  auto seen = anthropic_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/moved/v1/messages");
  EXPECT_EQ(seen[1].header("x-api-key"), "sk-ant");
  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].has("x-api-key"));
  // The redirect drops the credential, not the protocol headers that the other server still needs.
  EXPECT_EQ(away[0].header("anthropic-version"), "2023-06-01");
}

TEST_F(MessagesTest, StreamsAreTranslatedOrRelayed) {
  start(base_config());
  // The usage comes in a chunk of its own after the finish_reason, with no choices, so the
  // translated message_delta can carry the counts only if it waits for that chunk.
  chat_.push(event_stream({"data: {\"id\":\"c2\",\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n",
                  "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
                  "data: {\"id\":\"c2\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n"}));
  HttpResult r = post("/v1/messages", messages_body("gpt-x", "why", R"(,"stream":true)"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  std::string names;
  // "event: " is 7 characters long, so the name starts at at + 7 and runs to the line's end; the
  // step of 7 moves the search past the match.
  for (std::size_t at = 0; (at = r.body.find("event: ", at)) != std::string::npos; at += 7) {
    names += r.body.substr(at + 7, r.body.find('\n', at) - at - 7) + " ";
  }
  EXPECT_EQ(names, "message_start content_block_start content_block_delta content_block_stop message_delta message_stop ");
  EXPECT_NE(r.body.find(R"("usage":{"input_tokens":9,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,)"
                        R"("output_tokens":1,"output_tokens_details":null}})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(stats().find(R"("gpt-x":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":9,"output_tokens":1,)"), std::string::npos) << stats();
  // The chat upstream was asked for usage in the stream.
  EXPECT_NE(chat_.requests()[0].body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos);

  const std::string native = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":7,\"cache_creation_input_tokens\":3,\"output_tokens\":1}}}\n\n";
  const std::string end = "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":12}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  anthropic_.push(event_stream({native, end}));
  r = post("/v1/messages", messages_body("claude-x", "why", R"(,"stream":true)"));
  EXPECT_EQ(r.body, native + end);
  // Input is 7 + 3 written to the cache = 10. Output is the last count reported, 12, and not the
  // sum 1 + 12, since message_delta's usage is cumulative.
  EXPECT_NE(stats().find(R"("claude-x":{"cache_read_tokens":0,"cache_write_tokens":3,"cost_usd":0.0,"input_tokens":10,"output_tokens":12,)"), std::string::npos) << stats();
}

TEST_F(MessagesTest, ABrokenTranslatedStreamEndsWithAnErrorEvent) {
  start(base_config());
  // The true makes the stream break off after this event, before a finish_reason, usage or [DONE].
  chat_.push(event_stream({"data: {\"id\":\"c3\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"}, true));
  HttpResult r = post("/v1/messages", messages_body("gpt-x", "why", R"(,"stream":true)"));
  EXPECT_EQ(r.curl_code, 0) << r.error;  // a clean end, not a cut connection
  EXPECT_TRUE(r.body.ends_with(
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"The upstream stream broke off\"}}\n\n"))
      << r.body;
}

// A profile whose key is empty (the loader refuses one; this configuration
// is built in code) never lets an empty credential in.
TEST_F(MessagesTest, AnEmptyKeyIsNoKey) {
  // With a profile configured, callers must show a key. An empty credential compared with this
  // empty key would be equal, so it has to count as missing before the comparison.
  config::Config c = base_config();
  c.api_key_profiles = {{"blank", "", {"gpt"}}};
  start(c);
  for (const char* header : {"x-api-key:", "x-api-key: ", "Authorization: Bearer "}) {
    HttpResult r = post("/v1/messages", messages_body("gpt-x", "why"), {header});
    EXPECT_EQ(r.status, 401) << header;
  }
  EXPECT_EQ(post("/v1/messages", messages_body("gpt-x", "why")).status, 401);
}

TEST_F(MessagesTest, ALocalFailureFallsBackToTheAnthropicUpstream) {
  config::Config c = base_config();
  c.llm.endpoint = refused_base() + "/v1/chat/completions";
  start(c);
  anthropic_.push(native_answer());
  // The text is a command, so the local server is tried first and refuses the connection. The
  // fallback must then send the caller's original body, not the chat form made for the local
  // attempt.
  const std::string body = messages_body("claude-x", "run the build");
  HttpResult r = post("/v1/messages", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, native_answer().body);
  ASSERT_EQ(anthropic_.requests().size(), 1u);
  EXPECT_EQ(anthropic_.requests()[0].body, body);
}

TEST_F(MessagesTest, CountTokensIsCountedByAnthropicOrEstimated) {
  start(base_config());
  Script counted;
  counted.body = R"({"input_tokens":42})";
  anthropic_.push(counted);
  const std::string body = R"({"model":"claude-x","messages":[{"role":"user","content":"abcd"}]})";
  HttpResult r = post("/v1/messages/count_tokens", body, {"x-api-key: caller"});
  EXPECT_EQ(r.body, R"({"input_tokens":42})");
  ASSERT_EQ(anthropic_.requests().size(), 1u);
  EXPECT_EQ(anthropic_.requests()[0].target, "/v1/messages/count_tokens");
  EXPECT_EQ(anthropic_.requests()[0].body, body);
  // A chat model's count is worked out by the gateway itself, which the empty request list of the
  // chat mock confirms below.
  r = post("/v1/messages/count_tokens", R"({"model":"gpt-x","messages":[{"role":"user","content":"abcd"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"input_tokens":102})");
  EXPECT_TRUE(chat_.requests().empty());
}

}  // namespace
}  // namespace corvanth::testing
