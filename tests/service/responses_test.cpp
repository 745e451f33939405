// POST /v1/responses end to end: passed through unchanged to OpenAI
// upstreams, translated to chat completions for the local server and chat
// upstreams, whole and streamed.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

// Runs a gateway in front of four mock upstreams and checks which of them a Responses request
// reaches, what it is sent and what the caller gets back. A test adjusts the configuration, starts
// the gateway, pushes a scripted answer onto the mock it expects to be used, then posts a body
// built by the helpers below. The result is checked in the HTTP reply, in the requests the mocks
// recorded, and often in /stats or the captured log. Configuration changes must come before
// start(), which moves the configuration into the gateway, and the scripted answer before the post
// that consumes it.
std::string responses_body(std::string_view model, std::string_view text, std::string_view extra = "") {
  return R"({"model":")" + std::string(model) + R"(","instructions":"be brief","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         std::string(text) + R"("}]}],"store":false)" + std::string(extra) + "}";
}

// The message is pasted in as raw JSON, so a caller can supply tool calls or null content, while
// finish is placed inside quotes. The usage of 11 and 4 tokens is what the translated answer and
// /stats are later compared with.
Script chat_answer(std::string message = R"({"role":"assistant","content":"Blue light scatters."})",
                   std::string finish = "stop") {
  Script s;
  s.body = R"({"id":"c1","created":1700000000,"model":"up","choices":[{"index":0,"finish_reason":")" + finish +
           R"(","message":)" + message + R"(}],"usage":{"prompt_tokens":11,"completion_tokens":4}})";
  return s;
}

// Kept as one constant because the pass-through tests compare the reply with it byte for byte. Its
// usage, 5 in and 2 out, is also expected in /stats.
const std::string kNativeAnswer =
    R"({"id":"resp_1","object":"response","status":"completed","output":[{"type":"message","role":"assistant",)"
    R"("content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})";

Script native_answer() {
  Script s;
  s.headers = {{"content-type", "application/json"}, {"x-request-id", "req_9"}, {"x-ratelimit-remaining-requests", "41"}};
  s.body = kNativeAnswer;
  return s;
}

// The names of an event stream's events, in order, space-separated.
std::string event_names(const std::string& body) {
  // Both 7s are the length of "event: ". For "event: response.created\n" at offset 0 the newline
  // is at 23, so 23 - 0 - 7 = 16 characters are taken, "response.created". Every name is followed
  // by a space, the last one too, so expected strings must end with one.
  std::string names;
  for (std::size_t at = 0; (at = body.find("event: ", at)) != std::string::npos; at += 7) {
    names += body.substr(at + 7, body.find('\n', at) - at - 7) + " ";
  }
  return names;
}

// Holds the mocks and the gateway for one test. gw_ is declared last and so is destroyed first,
// while the mocks whose addresses it was configured with still exist.
class ResponsesTest : public ::testing::Test {
 protected:
  ResponsesTest() : logs_(LogCapture::install()) {}

  config::Config base_config() {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = local_.base() + "/v1/chat/completions";
    // The default upstream and the "oai" entry share one mock, so only the path tells them apart:
    // /default/v1/responses came through upstream_url, /v1/responses through the listed upstream.
    c.server.upstream_url = openai_.base() + "/default/v1";
    // One upstream for each api kind, each with its own model and key, so the model name in a
    // request picks the kind under test. The order matters: a test below changes the OpenAI entry
    // as upstreams[1].
    c.upstreams = {{"gpt", chat_.base() + "/v1", "sk-chat", std::nullopt, {"gpt-x"}, "chat"},
                   {"oai", openai_.base() + "/v1", "sk-oai", std::nullopt, {"o-x"}, "openai"},
                   {"claude", anthropic_.base() + "/v1", "sk-ant", std::nullopt, {"claude-x"}, "anthropic"}};
    return c;
  }
  void start(config::Config c) {
    gw_ = std::make_unique<Gateway>(std::move(c));
    // Discards what was logged during start-up, so that a test can take lines[0] as the first line
    // its own requests caused.
    logs_.take();
  }
  HttpResult post(const std::string& body, std::vector<std::string> headers = {}) {
    return http_call(json_post(gw_->base() + "/v1/responses", body, std::move(headers)));
  }
  std::string stats() { return get_body(gw_->base() + "/stats"); }

  LogCapture& logs_;
  MockUpstream local_;
  MockUpstream chat_;
  MockUpstream openai_;
  MockUpstream anthropic_;
  std::unique_ptr<Gateway> gw_;
};

TEST_F(ResponsesTest, TranslatedForChatUpstreamsAndTheLocalServer) {
  start(base_config());
  chat_.push(chat_answer());
  HttpResult r = post(responses_body("gpt-x", "why is the sky blue", R"(,"max_output_tokens":64,"reasoning":{"effort":"low"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The whole body is compared, which fixes the derived values: the ids resp_c1 and msg_c1_0 are
  // built from the upstream's "c1", created_at is its created time, the model is its "up" rather
  // than the requested gpt-x, and total_tokens is 11 + 4 = 15.
  EXPECT_EQ(r.body,
            R"({"id":"resp_c1","object":"response","created_at":1700000000,"status":"completed","error":null,"incomplete_details":null,)"
            R"("instructions":null,"model":"up","output":[{"id":"msg_c1_0","type":"message","status":"completed","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"Blue light scatters.","annotations":[]}]}],)"
            R"("parallel_tool_calls":true,"tool_choice":"auto","tools":[],"store":false,)"
            R"("usage":{"input_tokens":11,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":4,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15},)"
            R"("metadata":{}})");
  auto seen = chat_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-chat");
  // The instructions become a system message and max_output_tokens becomes max_tokens. An exact
  // match also shows that reasoning and store are not forwarded to a chat upstream.
  EXPECT_EQ(seen[0].body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"why is the sky blue"}],"max_tokens":64})");
  // Usage is counted under the requested name, gpt-x, not the "up" the upstream answered with. The
  // pattern stops at a comma, so the fields after output_tokens are not checked.
  EXPECT_NE(stats().find(R"("gpt-x":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":11,"output_tokens":4,)"), std::string::npos) << stats();

  // A command goes to the local server, with the local model; an answer cut
  // for length is incomplete.
  local_.push(chat_answer(R"({"role":"assistant","content":"Do"})", "length"));
  // Same model as the request above, which went to the chat upstream; only the text differs, so
  // the text is what sends this one to the local server.
  r = post(responses_body("gpt-x", "run the build"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("status":"incomplete","error":null,"incomplete_details":{"reason":"max_output_tokens"})"),
            std::string::npos)
      << r.body;
  ASSERT_EQ(local_.requests().size(), 1u);
  EXPECT_NE(local_.requests()[0].body.find(R"("model":"local-m")"), std::string::npos);
  const auto lines = logs_.take();
  ASSERT_FALSE(lines.empty());
  // lines[0] belongs to the first of the two requests. Its messages=2 matches the system and user
  // messages that were forwarded: the instructions count as one.
  EXPECT_EQ(lines[0], "INFO corvanth::server: Responses request: model=gpt-x, messages=2, stream=false, bypass=false");
}

TEST_F(ResponsesTest, PassedThroughUnchangedToOpenAIUpstreams) {
  config::Config c = base_config();
  // Index 1 is the "oai" entry of base_config(). The value set here must show up as the user-agent
  // header the upstream receives.
  c.upstreams[1].user_agent = "corvanth-test/1";
  start(c);
  openai_.push(native_answer());
  // Neither extra field would survive translation: a chat upstream refuses previous_response_id
  // and web_search is left out. Finding both in an identical body proves that the request was not
  // rewritten.
  const std::string body = responses_body("o-x", "why is the sky blue",
                                          R"(,"previous_response_id":"resp_0","tools":[{"type":"web_search"}])");
  HttpResult r = post(body, {"Authorization: Bearer caller-key", "OpenAI-Project: proj_1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kNativeAnswer);
  EXPECT_EQ(r.header("x-request-id"), "req_9");
  EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "41");
  auto seen = openai_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/responses");
  EXPECT_EQ(seen[0].body, body);
  // The caller sent its own Authorization header, but a listed upstream gets its configured key
  // instead. OpenAI-Project, checked next, is carried over from the caller.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-oai");
  EXPECT_EQ(seen[0].header("openai-project"), "proj_1");
  EXPECT_EQ(seen[0].header("user-agent"), "corvanth-test/1");
  EXPECT_NE(stats().find(R"("o-x":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":5,"output_tokens":2,)"), std::string::npos) << stats();
  // Passed through, nothing is left out and nothing is said.
  for (const std::string& line : logs_.take()) EXPECT_FALSE(line.starts_with("WARN")) << line;

  // A model no upstream lists goes to server.upstream_url, with the
  // caller's credentials; a stream comes back as it came, counted from
  // response.completed.
  const std::string created = "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_2\"}}\n\n";
  // The usage sits inside the nested response object of the last event. The 30 and 6 tokens are
  // expected in /stats even though the stream itself must reach the caller unchanged.
  const std::string completed =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":1,\"response\":{\"id\":\"resp_2\","
      "\"usage\":{\"input_tokens\":30,\"output_tokens\":6,\"total_tokens\":36}}}\n\n";
  openai_.push(event_stream({created, completed}));
  r = post(responses_body("o-other", "why", R"(,"stream":true)"), {"Authorization: Bearer caller-key"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, created + completed);
  seen = openai_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The default path shows that upstream_url was used, and there, unlike with the listed upstream
  // above, the caller's own bearer key is the one sent.
  EXPECT_EQ(seen[1].target, "/default/v1/responses");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer caller-key");
  EXPECT_NE(stats().find(R"("o-other":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":30,"output_tokens":6,)"), std::string::npos) << stats();
}

TEST_F(ResponsesTest, StreamsAreTranslated) {
  start(base_config());
  // Usage arrives in a chunk of its own with empty choices, after the one carrying finish_reason.
  // A translator that finished the response at finish_reason would miss the 9 input tokens
  // expected below.
  chat_.push(event_stream({"data: {\"id\":\"c2\",\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n",
                  "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
                  "data: {\"id\":\"c2\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n"}));
  HttpResult r = post(responses_body("gpt-x", "why", R"(,"stream":true)"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  // Compares the full order: the item and its content part are opened before the text and closed
  // after it in reverse, and the single piece of text gives a single delta.
  EXPECT_EQ(event_names(r.body),
            "response.created response.in_progress response.output_item.added response.content_part.added "
            "response.output_text.delta response.output_text.done response.content_part.done response.output_item.done "
            "response.completed ");
  EXPECT_NE(r.body.find(R"("usage":{"input_tokens":9,"input_tokens_details")"), std::string::npos) << r.body;
  EXPECT_NE(stats().find(R"("gpt-x":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":9,"output_tokens":1,)"), std::string::npos) << stats();
  // The chat upstream was asked for usage in the stream.
  EXPECT_NE(chat_.requests()[0].body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos);

  // Broken off after the first byte: response.failed, and a clean end.
  chat_.push(event_stream({"data: {\"id\":\"c3\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"}, true));
  r = post(responses_body("gpt-x", "why", R"(,"stream":true)"));
  // The upstream connection broke, yet the caller's transfer must end normally, since the failure
  // is reported as an event inside the stream.
  EXPECT_EQ(r.curl_code, 0) << r.error;
  const std::size_t failed = r.body.rfind("event: response.failed\n");
  ASSERT_NE(failed, std::string::npos) << r.body;
  // The search starts at the last response.failed event, so the error has to appear there and not
  // in something earlier. The blank line checked next shows that the final event is complete.
  EXPECT_NE(r.body.find(R"("error":{"code":"server_error","message":"The upstream stream broke off"})", failed), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("}\n\n"));
}

TEST_F(ResponsesTest, CustomToolsComeBackAsCustomCallsAndHostedToolsAreLeftOut) {
  start(base_config());
  chat_.push(chat_answer(
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\"}"}}]})",
      "tool_calls"));
  // Five tools of which two can be sent on: the custom tool, recast as a function, and the plain
  // function. The namespace is left out as a whole, including the function nested in it.
  const std::string tools = R"(,"tools":[{"type":"web_search"},{"type":"custom","name":"apply_patch","description":"Edit files"},)"
                            R"({"type":"function","name":"shell","parameters":{"type":"object"}},)"
                            R"({"type":"namespace","name":"goals","tools":[{"type":"function","name":"get_goal"}]},{"type":"image_generation"}])";
  HttpResult r = post(responses_body("gpt-x", "why", tools));
  EXPECT_EQ(r.status, 200);
  // The upstream answered with a function call whose arguments are {"input":"*** Begin Patch"}.
  // Because apply_patch was declared as custom, the wrapper is removed and the bare text is
  // returned as input.
  EXPECT_NE(r.body.find(R"("output":[{"id":"ctc_c1_0","type":"custom_tool_call","status":"completed","call_id":"call_1",)"
                        R"("name":"apply_patch","input":"*** Begin Patch"}])"),
            std::string::npos)
      << r.body;
  const std::string sent = chat_.requests()[0].body;
  // In this raw string \n\n is the escaped form inside the JSON, so the pattern requires more text
  // to follow the caller's description without fixing its wording.
  EXPECT_NE(sent.find(R"("tools":[{"type":"function","function":{"name":"apply_patch","description":"Edit files\n\n)"), std::string::npos) << sent;
  // The closing bracket right after shell makes it the last tool sent, so neither the namespace
  // nor image_generation follows it.
  EXPECT_NE(sent.find(R"({"type":"function","function":{"name":"shell","parameters":{"type":"object"}}}])"), std::string::npos) << sent;
  int warnings = 0;
  for (const std::string& line : logs_.take()) {
    if (line.starts_with("WARN")) {
      ++warnings;
      EXPECT_EQ(line, "WARN corvanth::server: Translating (model=gpt-x): tools other than function and custom tools are left out: "
                      "\"web_search\", \"namespace:goals\", \"image_generation\"");
    }
  }
  // The three tools left out share one warning, in the order of the request, rather than causing
  // one each.
  EXPECT_EQ(warnings, 1);
}

TEST_F(ResponsesTest, WhatCannotBeTranslatedIsRefused) {
  start(base_config());
  // previous_response_id: the local server and chat upstreams keep no
  // responses. A command that would run locally goes to the OpenAI upstream.
  HttpResult r = post(responses_body("gpt-x", "why", R"(,"previous_response_id":"resp_0")"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find(R"("message":"Invalid request: previous_response_id needs an upstream that keeps responses)"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("type":"invalid_request_error")"), std::string::npos);
  openai_.push(native_answer());
  r = post(responses_body("o-x", "run the build", R"(,"previous_response_id":"resp_0")"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kNativeAnswer);
  // The same command text went to the local server in the first test; here previous_response_id
  // keeps it away. The empty chat mock also shows that the refused request never left the gateway.
  EXPECT_TRUE(local_.requests().empty());
  EXPECT_TRUE(chat_.requests().empty());
  // An Anthropic upstream takes no Responses requests.
  r = post(responses_body("claude-x", "why is the sky blue"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("The model 'claude-x' is served by an upstream with api 'anthropic', which cannot take a Responses request"),
            std::string::npos)
      << r.body;
  // The refusal comes from the gateway itself: nothing was sent to the Anthropic upstream.
  EXPECT_TRUE(anthropic_.requests().empty());
}

// A model no upstream lists goes to the chain's first upstream that can
// take the request; when none can, the refusal says the model is listed
// nowhere and names the chain.
TEST_F(ResponsesTest, AnUnlistedModelGoesToTheFirstOfTheChainThatCanTakeIt) {
  config::Config c = base_config();
  // Each profile is a name, a key and a chain. For "dev" the Anthropic upstream comes first but
  // cannot take the request, so "gpt" is used; "ant" has nothing after it and must be refused.
  c.api_key_profiles = {{"dev", "k-dev", {"claude", "gpt"}}, {"ant", "k-ant", {"claude"}}};
  start(c);
  chat_.push(chat_answer());
  HttpResult r = post(responses_body("gpt-typo", "why is the sky blue"), {"Authorization: Bearer k-dev"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(chat_.requests().size(), 1u);
  r = post(responses_body("gpt-typo", "why is the sky blue"), {"Authorization: Bearer k-ant"});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("The model 'gpt-typo' is listed by no upstream, and no upstream of profile 'ant' (chain: claude) "
                        "can take a Responses request"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(anthropic_.requests().empty());
}

// An OpenAI upstream's error is passed through as it came, whatever its
// shape (the other errors' shapes: error_shapes_test.cpp).
TEST_F(ResponsesTest, APassedThroughErrorIsTheUpstreamsOwn) {
  config::Config c = base_config();
  c.api_key_profiles = {{"dev", "k-dev", {"gpt", "oai"}}};
  start(c);
  Script limited;
  limited.status = 429;
  limited.headers = {{"content-type", "text/plain"}, {"retry-after", "7"}};
  // Plain text on purpose: an error rebuilt as JSON by the gateway would no longer equal this
  // body.
  limited.body = "Too Many Requests";
  openai_.push(limited);
  HttpResult r = post(responses_body("o-x", "why"), {"Authorization: Bearer k-dev"});
  EXPECT_EQ(r.status, 429);
  // The wait time must survive along with the status, so that the caller still learns how long the
  // upstream asked it to hold off.
  EXPECT_EQ(r.header("retry-after"), "7");
  EXPECT_EQ(r.body, "Too Many Requests");
}

}  // namespace
}  // namespace corvanth::testing
