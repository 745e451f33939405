// Every dialect answers its errors in its own API's shape: a wrong key, a
// request the gateway refuses, a body that is not JSON, and an upstream's
// 429 (with its Retry-After), each for chat completions, Messages,
// Responses and Gemini, against one chat upstream.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

// Sends four kinds of failing request in each of four API dialects through one gateway and
// compares status, content type, body and, where the upstream is busy, Retry-After. A dialect is
// plain data: a path, a key header and a body that gets through to the upstream, so one loop can
// drive them all. The fixture starts a mock chat upstream and then a gateway that routes gpt-x to
// it. A table pairs dialects with failures and the exact answer wanted. The upstream's reply has
// to be queued before the call that will use it.
struct Dialect {
  std::string_view name;
  std::string path;
  std::string key_header;  // how its clients send the key, without the value
  std::string good_body;   // a request the upstream is asked
};

const Dialect kChat{"chat", "/v1/chat/completions", "Authorization: Bearer ",
                    R"({"model":"gpt-x","messages":[{"role":"user","content":"why"}]})"};
// max_tokens has to stay in this body: the Messages case below that leaves it out is answered with
// 400 before the upstream is asked.
const Dialect kMessages{"messages", "/v1/messages", "x-api-key: ",
                        R"({"model":"gpt-x","max_tokens":64,"messages":[{"role":"user","content":"why"}]})"};
const Dialect kResponses{"responses", "/v1/responses", "Authorization: Bearer ",
                         R"({"model":"gpt-x","input":"why","store":false})"};
// Gemini names the model in the path, so this body has no model field, unlike the other three.
const Dialect kGemini{"gemini", "/v1beta/models/gpt-x:generateContent", "x-goog-api-key: ",
                      R"({"contents":[{"role":"user","parts":[{"text":"why"}]}]})"};

class ErrorShapesTest : public ::testing::Test {
 protected:
  // The gateway is built in the body, once chat_ exists, because its config needs the mock's base
  // address. The one key, k-dev, is allowed the upstream named gpt, so a request with another key
  // can fail on the key alone.
  ErrorShapesTest() : logs_(LogCapture::install()) {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = refused_base() + "/v1/chat/completions";
    c.server.upstream_url = chat_.base() + "/default/v1";
    c.upstreams = {{"gpt", chat_.base() + "/v1", "sk-chat", std::nullopt, {"gpt-x"}, "chat"}};
    c.api_key_profiles = {{"dev", "k-dev", {"gpt"}}};
    gw_ = std::make_unique<Gateway>(std::move(c));
  }
  // Appends the key to the dialect's header prefix, giving for example "Authorization: Bearer
  // k-dev" or "x-goog-api-key: k-dev".
  HttpResult post(const Dialect& d, const std::string& body, const std::string& key) {
    return http_call(json_post(gw_->base() + d.path, body, {d.key_header + key}));
  }

  // Members are destroyed in reverse order, so gw_ goes before the mock upstream it was configured
  // with. Keep gw_ declared last.
  LogCapture& logs_;
  MockUpstream chat_;
  std::unique_ptr<Gateway> gw_;
};

TEST_F(ErrorShapesTest, EachDialectAnswersInItsOwnShape) {
  enum class Ask { WrongKey, Refused, NotJson, UpstreamBusy };
  struct Case {
    // A reference is enough because the dialects are constants at namespace scope and outlive the
    // table.
    const Dialect& dialect;
    Ask ask;
    std::string refused_body;  // for Ask::Refused
    int status;
    std::string want;  // the body
    std::string_view type = "application/json";
  };
  // Chat completions refuses a body as the servers it stands in for do: in
  // plain text.
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  // Bodies are compared byte for byte, so field order and spacing count. In the chat refusal,
  // column 45 is the closing quote of "critic": 17 characters up to the comma after the model, 12
  // for the messages key and its bracket, 8 for the role key with its brace, 8 for the quoted
  // word. The Gemini refusal uses the raw string delimiter x because its message holds a
  // parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {kChat, Ask::WrongKey, "", 401, R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})"},
      {kChat, Ask::Refused, R"({"model":"gpt-x","messages":[{"role":"critic","content":"x"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `critic`, expected "
       "one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 45",
       kText},
      {kChat, Ask::NotJson, "", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1",
       kText},
      {kChat, Ask::UpstreamBusy, "", 429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"},

      {kMessages, Ask::WrongKey, "", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"Unauthorized: Invalid or missing API key"}})"},
      {kMessages, Ask::Refused, R"({"model":"gpt-x","messages":[]})", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: field required"}})"},
      {kMessages, Ask::NotJson, "", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"EOF while parsing an object at line 1 column 1"}})"},
      {kMessages, Ask::UpstreamBusy, "", 429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limit reached"}})"},

      {kResponses, Ask::WrongKey, "", 401,
       R"({"error":{"message":"Unauthorized: Invalid or missing API key","type":"invalid_request_error","param":null,"code":"UNAUTHORIZED"}})"},
      {kResponses, Ask::Refused, R"({"model":"gpt-x","input":[{"type":"message","role":"user","content":7}]})", 400,
       R"({"error":{"message":"input[0].content: expected a list, found a number","type":"invalid_request_error",)"
       R"("param":"input[0].content","code":null}})"},
      {kResponses, Ask::NotJson, "", 400,
       R"({"error":{"message":"Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1",)"
       R"("type":"invalid_request_error","param":null,"code":null}})"},
      {kResponses, Ask::UpstreamBusy, "", 429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"},

      {kGemini, Ask::WrongKey, "", 401,
       R"({"error":{"code":401,"message":"Unauthorized: Invalid or missing API key","status":"UNAUTHENTICATED"}})"},
      {kGemini, Ask::Refused, R"({"contents":[{"role":"user","parts":[{"fileData":{}}]}]})", 400,
       R"({"error":{"code":400,"message":"contents[0].parts[0]: this kind of part cannot be translated )"
       R"x((text, inlineData, functionCall and functionResponse can)","status":"INVALID_ARGUMENT"}})x"},
      {kGemini, Ask::NotJson, "", 400,
       R"({"error":{"code":400,"message":"EOF while parsing an object at line 1 column 1","status":"INVALID_ARGUMENT"}})"},
      {kGemini, Ask::UpstreamBusy, "", 429,
       R"({"error":{"code":429,"message":"Rate limit reached","status":"RESOURCE_EXHAUSTED","details":[)"
       R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"7s"}]}})"},
  };
  for (const Case& c : cases) {
    // The failure shows as its enum number, so "gemini 3" in a failed check means the Gemini
    // dialect with UpstreamBusy.
    SCOPED_TRACE(std::string(c.dialect.name) + " " + std::to_string(static_cast<int>(c.ask)));
    HttpResult r;
    switch (c.ask) {
      // The body is a good one, so the 401 can come from nothing but the key.
      case Ask::WrongKey: r = post(c.dialect, c.dialect.good_body, "wrong"); break;
      case Ask::Refused: r = post(c.dialect, c.refused_body, "k-dev"); break;
      case Ask::NotJson: r = post(c.dialect, "{", "k-dev"); break;
      case Ask::UpstreamBusy: {
        Script busy;
        busy.status = 429;
        busy.headers = {{"content-type", "application/json"}, {"retry-after", "7"}};
        // Chat completions and Responses hand this body on as it is, while Messages and Gemini
        // keep its message and wrap it in their own error object. That is why the first two rows
        // want exactly this text.
        busy.body = R"({"error":{"message":"Rate limit reached","type":"requests"}})";
        chat_.push(busy);
        r = post(c.dialect, c.dialect.good_body, "k-dev");
        EXPECT_EQ(r.header("retry-after"), "7");
        break;
      }
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, c.want);
  }
  // Only the four busy calls reached the upstream.
  EXPECT_EQ(chat_.requests().size(), 4u);
}

}  // namespace
}  // namespace corvanth::testing
