// A profile's limits end to end: a request over them is refused in the
// caller's own dialect with retry-after, before any upstream is called;
// every answer to a limited key tells its rates; a budget is spent as the
// answers report, whole or streamed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api/json/read.hpp"
#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() : logs_(LogCapture::install()) {}

  config::Config with(config::ProfileLimits limits) {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = refused_base() + "/v1/chat/completions";
    c.routing.fast_local_intents = {};
    c.server.upstream_url = remote_.base() + "/v1";
    c.upstreams = {{"primary", remote_.base() + "/v1", "secret", std::nullopt, {"m1", "free"}}};
    c.api_key_profiles = {{"team", "k-team", {"primary"}, std::move(limits)}};
    c.prices = {{"m1", {1000, std::nullopt, std::nullopt, 1000}}};  // $0.001 a token
    return c;
  }
  void start(config::Config c) { gw_ = std::make_unique<Gateway>(std::move(c)); }
  HttpResult post(std::string_view path, const std::string& body) {
    return http_call(json_post(gw_->base() + std::string(path), body,
                               {"Authorization: Bearer k-team", "x-api-key: k-team", "x-goog-api-key: k-team"}));
  }

  LogCapture& logs_;
  MockUpstream remote_;
  std::unique_ptr<Gateway> gw_;
};

struct DialectCall {
  std::string_view name, path, body;
  std::string_view refusal;  // the 429's body
};

const DialectCall kCalls[] = {
    {"chat", "/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})",
     R"({"error":{"code":"RATE_LIMITED","message":"Rate limited: profile 'team' is over its requests_per_minute of 1"}})"},
    {"messages", "/v1/messages", R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
     R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limited: profile 'team' is over its requests_per_minute of 1"}})"},
    {"responses", "/v1/responses", R"({"model":"m1","input":"hi"})",
     R"({"error":{"message":"Rate limited: profile 'team' is over its requests_per_minute of 1","type":"invalid_request_error","param":null,"code":"RATE_LIMITED"}})"},
    {"gemini", "/v1beta/models/m1:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
     R"({"error":{"code":429,"message":"Rate limited: profile 'team' is over its requests_per_minute of 1","status":"RESOURCE_EXHAUSTED",)"
     R"("details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"60s"}]}})"},
};

TEST_F(LimitsTest, OverALimitIsRefusedInTheCallersDialect) {
  config::ProfileLimits limits;
  limits.rates.requests_per_minute = 1;
  limits.rates.tokens_per_minute = 100000;
  for (const DialectCall& c : kCalls) {
    SCOPED_TRACE(c.name);
    start(with(limits));
    Script answer;
    answer.body = R"({"id":"c1","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Hi"}}],)"
                  R"("usage":{"prompt_tokens":3,"completion_tokens":4}})";
    remote_.push(answer);
    HttpResult ok = post(c.path, std::string(c.body));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("x-ratelimit-limit-requests"), "1");
    EXPECT_EQ(ok.header("x-ratelimit-remaining-requests"), "0");
    EXPECT_EQ(ok.header("x-ratelimit-reset-requests"), "1m0s");
    EXPECT_EQ(ok.header("x-ratelimit-limit-tokens"), "100000");
    const std::size_t calls = remote_.requests().size();
    HttpResult refused = post(c.path, std::string(c.body));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, c.refusal);
    EXPECT_EQ(refused.header("retry-after"), "60");
    EXPECT_EQ(refused.header("x-ratelimit-remaining-requests"), "0");
    EXPECT_EQ(remote_.requests().size(), calls);  // no upstream was called
    const std::string metrics = get_body(gw_->base() + "/metrics");
    EXPECT_NE(metrics.find("corvanth_limit_refusals_total{profile=\"team\",limit=\"requests_per_minute\"} 1\n"),
              std::string::npos)
        << metrics;
  }
  const std::vector<std::string> lines = logs_.take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Request refused (dialect=gemini, status=429, code=RESOURCE_EXHAUSTED") != std::string::npos;
  }));
}

// Asked three times its limit at once by many clients, a profile gets
// exactly its limit through: the check and the reservation are one step.
TEST_F(LimitsTest, ManyClientsAtOnceGetExactlyTheLimitThrough) {
  config::ProfileLimits limits;
  limits.rates.requests_per_minute = 10;
  start(with(limits));
  Script answer;
  answer.body = R"({"id":"c1","choices":[{"index":0,"message":{"content":"Hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
  for (int i = 0; i < 10; ++i) remote_.push(answer);
  std::atomic<int> ok{0}, limited{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 30; ++c) {
    clients.emplace_back([&] {
      const long status = post("/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})").status;
      (status == 200 ? ok : status == 429 ? limited : other) += 1;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(limited.load(), 20);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(remote_.requests().size(), 10u);
}

// A budget in dollars: spent as the answers report, streamed or whole; a
// model without a price is refused, not let round it.
TEST_F(LimitsTest, ABudgetIsSpentAsTheAnswersReport) {
  config::ProfileLimits limits;
  limits.budget_usd = 0.02;  // 20 tokens at $0.001
  start(with(limits));
  HttpResult unpriced = post("/v1/chat/completions", R"({"model":"free","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(unpriced.status, 403);
  EXPECT_NE(unpriced.body.find("the model 'free' has no entry in prices"), std::string::npos) << unpriced.body;

  remote_.push(Script{});  // 3 + 4 tokens: $0.007
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"m1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})").status, 200);
  remote_.push(event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
                             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":6,\"completion_tokens\":8}}\n\ndata: [DONE]\n\n"}));
  HttpResult streamed = post("/v1/chat/completions",
                             R"({"model":"m1","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(streamed.status, 200);
  // 7 + 14 tokens: $0.021, over the budget: the next request is refused
  // until the month ends.
  HttpResult spent = post("/v1/chat/completions", R"({"model":"m1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(spent.status, 429);
  EXPECT_NE(spent.body.find("has spent its budget_usd of 0.02"), std::string::npos) << spent.body;
  EXPECT_GE(std::stoull(spent.header("retry-after")), 1u);

  // /stats: the spend this period, and the budget against it.
  auto stats = api::read_json(get_body(gw_->base() + "/stats"));
  ASSERT_TRUE(stats);
  const api::JsonValue* team = stats->find("per_profile")->find("team");
  ASSERT_NE(team, nullptr);
  EXPECT_NEAR(*team->find("budget_spent_usd")->get_if<double>(), 0.021, 1e-12);
  const api::JsonValue* budget = team->find("limits")->find("budget_usd");
  ASSERT_NE(budget, nullptr);
  EXPECT_DOUBLE_EQ(*budget->find("limit")->get_if<double>(), 0.02);
  EXPECT_DOUBLE_EQ(*budget->find("reserved")->get_if<double>(), 0.0);
  EXPECT_EQ(budget->find("period")->get_if<std::string>()->size(), 7u);  // "2026-12"
}

// /stats shows a limited profile before its first request, and its rates'
// use after.
TEST_F(LimitsTest, StatsShowEachLimitWithItsUse) {
  config::ProfileLimits limits;
  limits.rates.requests_per_minute = 10;
  limits.rates.max_in_flight = 2;
  limits.models = {{"m1", config::RateLimits{std::nullopt, 5000, std::nullopt}}};
  start(with(limits));
  EXPECT_NE(get_body(gw_->base() + "/stats").find(
                R"("team":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":0,)"
                R"("limits":{"max_in_flight":{"limit":2,"used":0},"models":{"m1":{"tokens_per_minute":{"limit":5000,"used":0}}},)"
                R"("requests_per_minute":{"limit":10,"used":0}},"output_tokens":0,)"),
            std::string::npos);
  Script answer;
  answer.body = R"({"id":"c1","choices":[{"index":0,"message":{"content":"Hi"}}],"usage":{"prompt_tokens":300,"completion_tokens":200}})";
  remote_.push(answer);
  ASSERT_EQ(post("/v1/chat/completions", R"({"model":"m1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})").status, 200);
  auto stats = api::read_json(get_body(gw_->base() + "/stats"));
  ASSERT_TRUE(stats);
  const api::JsonValue* limits_of = stats->find("per_profile")->find("team")->find("limits");
  const auto used = [&](const api::JsonValue* entry) { return *entry->find("used")->get_if<std::uint64_t>(); };
  // None in flight; one request of ten in use (for 6 s); the model's tokens
  // are its usage (500), not its reservation (about 110), less what a
  // minute gives back meanwhile: 12 ms a token.
  EXPECT_EQ(used(limits_of->find("max_in_flight")), 0u);
  EXPECT_EQ(used(limits_of->find("requests_per_minute")), 1u);
  const std::uint64_t tokens = used(limits_of->find("models")->find("m1")->find("tokens_per_minute"));
  EXPECT_LE(tokens, 500u);
  EXPECT_GT(tokens, 400u);
}

}  // namespace
}  // namespace corvanth::testing
