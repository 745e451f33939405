// The real service on an ephemeral loopback port, spoken to over real sockets
// with HTTP/1.1 and cleartext HTTP/2.
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/ip/tcp.hpp>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

// Checks the exact answers of a running gateway: its health, preflight, statistics, model list and
// chat endpoints, down to headers and JSON text. Each test goes through call(), which sends one
// request to the gateway that gw() supplies and checks the transport before handing the result
// back. A bool parameter chooses the protocol, so each test body runs once per protocol. The
// gateways are static and keep their counters from test to test, so a test must either leave those
// counters alone or compare with a value read beforehand.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

class ServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  // send_body is separate from body so that a case can ask for an empty body to be sent, as the
  // "Empty" rejection does.
  HttpResult call(std::string method, const std::string& path, std::vector<std::string> headers = {},
                  std::string body = {}, bool send_body = false) {
    HttpCall c;
    c.method = std::move(method);
    c.url = gw().base() + path;
    c.headers = std::move(headers);
    c.body = std::move(body);
    c.send_body = send_body;
    c.h2 = GetParam();
    HttpResult r = http_call(c);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void and this one returns the result.
    EXPECT_EQ(r.curl_code, 0) << r.error;
    // These are libcurl's own version numbers: 2 stands for HTTP/1.1 and 3 for HTTP/2. Without
    // this check, a request that went over the other protocol would pass unnoticed.
    EXPECT_EQ(r.http_version, GetParam() ? 3 : 2);
    return r;
  }
  // Virtual so that a derived fixture can put its own configuration behind the same call(). The
  // gateway is built at the first use and then shared by the tests and both protocols.
  virtual Gateway& gw() {
    static Gateway g{config::Config{}};
    return g;
  }
};

TEST_P(ServiceTest, HealthAnswersEveryMethod) {
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    HttpResult r = call(m, "/health");
    EXPECT_EQ(r.status, 200) << m;
    // Compared as text, so a change of key order or of the version number fails here too.
    EXPECT_EQ(r.body, R"({"service":"corvanth","status":"healthy","version":"0.1.0"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
  }
}

TEST_P(ServiceTest, PreflightOnAnyPath) {
  // The second path has no route, yet its preflight must get the same 200 as the real one.
  for (const char* path : {"/v1/chat/completions", "/nowhere"}) {
    HttpResult r = call("OPTIONS", path, {"Origin: http://x", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_EQ(r.count("access-control-allow-credentials"), 0);
    EXPECT_EQ(r.count("access-control-max-age"), 0);
  }
}

TEST_P(ServiceTest, UnknownPathsAre404WithEmptyBody) {
  // Near misses of real routes: a trailing slash or another version prefix must not match. The 404
  // still carries the CORS origin header.
  for (const char* path : {"/health/", "/v1/models/", "/dashboard/nothing", "/v2/chat/completions"}) {
    HttpResult r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  EXPECT_EQ(call("GET", "/health?x=1").status, 200);  // the query is ignored
}

// The zeros hold only while no test on this shared gateway gets a chat request processed first;
// the chat cases on it are all refused with a 4xx.
TEST_P(ServiceTest, StatsZeroState) {
  HttpResult r = call("PUT", "/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The configuration's generation comes first, with the time it was loaded.
  const std::string loaded = r.body.substr(0, r.body.find(R"(,"image_pipeline_enabled")"));
  // The load time differs from run to run, so this part is matched by pattern and the rest as
  // exact text.
  EXPECT_TRUE(std::regex_match(loaded, std::regex(R"re(\{"config":\{"generation":1,"loaded_at":"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","reload_failures":0\})re")))
      << r.body;
  // The cut ends just before the comma that follows the config object; skipping that comma and
  // putting a brace in front makes the remainder a whole JSON object again.
  EXPECT_EQ("{" + r.body.substr(loaded.size() + 1),
            R"({"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://localhost:8081/v1/chat/completions","local_savings_usd":0.0,"per_model":{},"per_profile":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
            R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,)"
            R"("state":{"backend":"memory"},)"
            R"("tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[]})");
}

struct Rejection {
  std::string_view name;
  std::vector<std::string> headers;
  std::string body;
  long status;
  std::string want;  // a trailing '*' matches any rest
};

// The rows fix which check wins. Valid JSON sent as text/plain gets 415, so the type is checked
// before the content; blanks over the limit get 413 although they are not JSON either; broken
// syntax gets 400, and only well-formed JSON gets as far as the 422 for a missing field.
TEST_P(ServiceTest, ChatBodyRejectionsInOrder) {
  const std::string json = "Content-Type: application/json";
  // The limit is 2 MiB, 2097152 bytes, and OverLimit sends one more. Column 13 in the last row is
  // the closing brace of its 13-character body, so changing that body moves the column.
  const Rejection cases[] = {
      {"TextPlainEvenWithValidJson", {"Content-Type: text/plain"}, R"({"model":"m","messages":[]})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"NoContentType", {"Content-Type:"}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"OverLimit", {json}, std::string(2097153, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"Empty", {json}, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value*"},
      {"Broken", {"Content-Type: application/json; charset=utf-8"}, "{\"model\":", 400,
       "Failed to parse the request body as JSON: *"},
      {"ModelOnly", {"Content-Type: application/vnd.example+json"}, R"({"model":"m"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 13"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = call("POST", "/v1/chat/completions", c.headers, c.body, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    if (c.want.ends_with('*')) {
      // Both sides are cut to the length of want without its star, 42 characters for the "Broken"
      // row. A shorter body just compares unequal.
      EXPECT_EQ(r.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // Exactly the limit is read (and then refused as JSON, not as too large).
  HttpResult at_limit = call("POST", "/v1/chat/completions", {json}, std::string(2097152, ' '), true);
  EXPECT_EQ(at_limit.status, 400);
}

config::Config with_upstreams_and_profiles() {
  config::Config c;
  c.llm.model = "local-m";
  // "local-m" is both the local model and one of a's models, which gives the model list a
  // duplicate to drop.
  c.upstreams = {{"a", refused_base() + "/a/v1", "secret", "ua/1", {"m1", "local-m", "m2"}},
                 {"b", refused_base() + "/b/v1", std::nullopt, std::nullopt, {"m3"}}};
  c.api_key_profiles = {{"alice", "k1", {"a"}}};
  return c;
}

class ConfiguredServiceTest : public ServiceTest {
 protected:
  // A separate static gateway, so requests counted here do not disturb the zero statistics
  // expected of the base fixture's.
  Gateway& gw() override {
    static Gateway g{with_upstreams_and_profiles()};
    return g;
  }
};

// Five names are configured and four come back: "local-m" is listed once, under the local owner
// and not under a.
TEST_P(ConfiguredServiceTest, ModelsListEachNameOnce) {
  HttpResult r = call("DELETE", "/v1/models");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[{"created":1700000000,"id":"local-m","object":"model","owned_by":"corvanth-local"},)"
            R"({"created":1700000000,"id":"m1","object":"model","owned_by":"a"},)"
            R"({"created":1700000000,"id":"m2","object":"model","owned_by":"a"},)"
            R"({"created":1700000000,"id":"m3","object":"model","owned_by":"b"}],"object":"list"})");
}

TEST_P(ConfiguredServiceTest, UnauthorizedChatAndCounting) {
  const std::string body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
  // Read first because the other protocol's run may already have counted a request on this
  // gateway.
  const std::uint64_t before = gw().state().requests_processed->value();
  // The last entry has the right key but a lower-case scheme, and is refused all the same.
  for (const char* auth : {"", "Authorization: Bearer nope", "Authorization: bearer k1"}) {
    std::vector<std::string> h = {"Content-Type: application/json"};
    if (*auth) h.push_back(auth);
    HttpResult r = call("POST", "/v1/chat/completions", h, body, true);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
  }
  EXPECT_EQ(gw().state().requests_processed->value(), before);
  // A body that fails its checks is answered before authentication.
  EXPECT_EQ(call("POST", "/v1/chat/completions", {"Content-Type: text/plain"}, body, true).status, 415);
  // An authorised one is processed (its upstream refuses the connection).
  EXPECT_EQ(call("POST", "/v1/chat/completions", {"Content-Type: application/json", "Authorization: Bearer k1"}, body, true).status,
            502);
  // Of the five requests only the last counts: three 401s and a 415 add nothing, while the 502
  // adds one even though its upstream failed.
  EXPECT_EQ(gw().state().requests_processed->value(), before + 1);
}

TEST_P(ConfiguredServiceTest, StatsListsUpstreamsWithoutKeys) {
  HttpResult r = call("GET", "/stats");
  const std::string want =
      R"("upstreams":[{"has_api_key":true,"models":["m1","local-m","m2"],"name":"a","url":")" + refused_base() +
      R"(/a/v1","user_agent":"ua/1"},)"
      R"({"has_api_key":false,"models":["m3"],"name":"b","url":")" + refused_base() + R"(/b/v1","user_agent":null}]})";
  // Only the tail is compared, since the counters and load time before it vary. The search for the
  // key's value therefore covers the whole body.
  EXPECT_TRUE(r.body.ends_with(want)) << r.body;
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

// The generator turns the parameter into the test name's suffix, as in
// Protocols/ServiceTest.StatsZeroState/H2c.
INSTANTIATE_TEST_SUITE_P(Protocols, ServiceTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("H2c") : std::string("Http1"); });
// Deriving from ServiceTest brings over its helpers but not its tests, so this suite needs an
// instantiation of its own to run.
INSTANTIATE_TEST_SUITE_P(Protocols, ConfiguredServiceTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("H2c") : std::string("Http1"); });

}  // namespace
}  // namespace corvanth::testing
