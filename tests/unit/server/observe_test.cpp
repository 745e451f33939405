// The request log's ring and the metrics' text, without a server.
#include <gtest/gtest.h>

#include <thread>

#include "server/edge/dashboard.hpp"
#include "server/observe/observe.hpp"
#include "common/url.hpp"
#include "server/edge/router.hpp"
#include "common/log_throttle.hpp"

namespace corvanth::server {
namespace {

// The dialects the metrics count requests under (the registry gives the
// service's).
const std::vector<std::string> kDialects{"chat"};

// Stands for a finished, successful request. Tests change only the fields they are about, so a
// test of failures must overwrite the 200, and the dialect has to match the one in kDialects.
RequestRecord record(std::string model, RouteTaken route = RouteTaken::Remote) {
  RequestRecord r;
  r.dialect = "chat";
  r.model = std::move(model);
  r.route = route;
  r.status = 200;
  return r;
}

TEST(Observer, TheRingKeepsTheNewestRecordsOfEveryThread) {
  // The third argument is the ring's size: of 300 records the last 100 stay, ids 201 to 300.
  Observer o(kDialects, {}, 100);
  // Two workers, each with its own shard; 300 records in all.
  auto work = [&] {
    for (int i = 0; i < 150; ++i) o.record(record("m"));
  };
  std::thread a(work);
  std::thread b(work);
  // Both threads must be done before anything is read, or the last id could still be below 300.
  a.join();
  b.join();
  EXPECT_EQ(o.last_id(), 300u);
  auto recent = o.recent(1000);
  ASSERT_EQ(recent.size(), 100u);
  // Newest first and without gaps, from 300 down to 201. Which thread wrote which id is left open,
  // so only the ids are compared.
  for (std::size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i].id, 300 - i);
  EXPECT_EQ(o.recent(3).back().id, 298u);
  // Oldest first, the reverse of recent(). A reader that passes the last id it saw, here 298, goes
  // on with 299 and 300 and skips nothing.
  auto since = o.since(295, 3);  // the oldest three after 295: the next call gets the rest
  ASSERT_EQ(since.size(), 3u);
  EXPECT_EQ(since[0].id, 296u);
  EXPECT_EQ(since[2].id, 298u);
  EXPECT_EQ(o.since(298, 3).size(), 2u);
  EXPECT_TRUE(o.since(300, 10).empty());
}

TEST(Observer, HistogramsAreCumulativeAndLabelsEscaped) {
  Observer o(kDialects, {"known"});
  // A quote, a backslash and a newline: the three characters the Prometheus text format wants
  // escaped in a label value. The newline has to come out as a backslash and an n, or it would
  // break the line in two.
  RequestRecord r = record("a\"b\\c\nd");
  r.total_us = 30'000;   // 0.03 s: above 0.02, up to 0.04
  r.gateway_us = 15;     // 15 µs
  r.input_tokens = 5;
  // Above the 64 bucket, up to 256. Buckets are cumulative, so a sample counts in its own and in
  // the larger ones, +Inf included.
  r.output_tokens = 70;
  o.record(std::move(r));
  const std::string m = o.metrics_text();
  const std::string labels = R"(gen_ai_operation_name="chat",gen_ai_request_model="a\"b\\c\nd")";
  for (const std::string& line : {
           "gen_ai_server_request_duration_seconds_bucket{" + labels + ",le=\"0.02\"} 0",
           "gen_ai_server_request_duration_seconds_bucket{" + labels + ",le=\"0.04\"} 1",
           "gen_ai_server_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} 1",
           "gen_ai_server_request_duration_seconds_sum{" + labels + "} 0.03",
           "gen_ai_client_token_usage_bucket{" + labels + ",gen_ai_token_type=\"output\",le=\"64\"} 0",
           "gen_ai_client_token_usage_bucket{" + labels + ",gen_ai_token_type=\"output\",le=\"256\"} 1",
           std::string("corvanth_gateway_overhead_seconds_bucket{le=\"1e-05\"} 0"),
           std::string("corvanth_gateway_overhead_seconds_bucket{le=\"2.5e-05\"} 1"),
           std::string("corvanth_requests_total{route=\"remote\",intent=\"none\",dialect=\"chat\",status_class=\"2xx\"} 1"),
       }) {
    // The newline ends the match, so an expected count of 1 is not found in a 10.
    EXPECT_NE(m.find(line + "\n"), std::string::npos) << line << "\n" << m;
  }
  // No streamed answer yet: the first-token family has no series.
  EXPECT_EQ(m.find("gen_ai_server_time_to_first_token_seconds_bucket"), std::string::npos);
}

TEST(Observer, ModelLabelsStayBounded) {
  Observer o(kDialects, {"configured"});
  // One thread and distinct names, so the order is fixed: the first kMaxExtraModelLabels names get
  // labels of their own, and the last ten share "(other)".
  for (std::size_t i = 0; i < kMaxExtraModelLabels + 10; ++i) o.record(record("caller-" + std::to_string(i)));
  // Recorded when the extra labels are used up: a configured model still gets its own.
  o.record(record("configured"));
  const std::string m = o.metrics_text();
  EXPECT_NE(m.find(R"(gen_ai_request_model="caller-0")"), std::string::npos);
  EXPECT_EQ(m.find(R"(gen_ai_request_model="caller-)" + std::to_string(kMaxExtraModelLabels) + "\""),
            std::string::npos);
  // The raw string needs the delimiter x, since the )" after "other" would otherwise end it.
  EXPECT_NE(m.find(R"x(gen_ai_server_request_duration_seconds_count{gen_ai_operation_name="chat",gen_ai_request_model="(other)"} 10)x"),
            std::string::npos);
  EXPECT_NE(m.find(R"(gen_ai_request_model="configured")"), std::string::npos);
}

TEST(Observer, TotalsForTheStatusLine) {
  Observer o(kDialects);
  RequestRecord local = record("m", RouteTaken::Local);
  local.input_tokens = 1000;
  local.output_tokens = 500;
  o.record(std::move(local));
  RequestRecord fell = record("m");
  // The remote answered after the local server failed, so this one record counts under both remote
  // and fallbacks.
  fell.fallback = Fallback::LocalError;
  fell.input_tokens = 99;
  o.record(std::move(fell));
  o.record(record("m", RouteTaken::Bypass));
  o.record(record("m", RouteTaken::None));
  // Where requests were answered: a refusal or a failure counts nowhere,
  // whatever route it had taken, a fallback that failed included.
  for (const int status : {400, 429, 502}) {
    // The 400 took the local route, the 429 and the 502 the remote one, so a failure counted by
    // mistake would show in either total.
    RequestRecord failed = record("m", status == 400 ? RouteTaken::Local : RouteTaken::Remote);
    failed.status = status;
    if (status == 502) failed.fallback = Fallback::Unreachable;
    o.record(std::move(failed));
  }
  const Observer::Totals t = o.totals();
  EXPECT_EQ(t.local, 1u);
  // Four records have status 200, yet local and remote add up to three: the route decides as well
  // as the status.
  EXPECT_EQ(t.remote, 2u);
  EXPECT_EQ(t.fallbacks, 1u);
  // 1000 + 500 from the local answer; the fallback's 99 input tokens are not local ones.
  EXPECT_EQ(t.local_tokens, 1500u);
  const std::string m = o.metrics_text();
  EXPECT_NE(m.find("corvanth_answered_fallbacks_total{reason=\"local_error\"} 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("corvanth_answered_fallbacks_total{reason=\"unreachable\"} 0\n"), std::string::npos) << m;
  // The failed fallback shows here but not in the answered family, where its reason still has a
  // line with 0.
  EXPECT_NE(m.find("corvanth_fallbacks_total{reason=\"unreachable\"} 1\n"), std::string::npos) << m;
}

TEST(Observer, ShortCountsAndQueryParameters) {
  // One decimal below ten units, none from there on. The edges are where rounding would add a
  // digit: 9950 would be "10.0k" and becomes "10k", 999'500 would be "1000k" and moves up to
  // "1.0M".
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"},         {999, "999"},      {1000, "1.0k"},  {1234, "1.2k"},      {9949, "9.9k"},
      {9950, "10k"},    {45'499, "45k"},   {999'499, "999k"}, {999'500, "1.0M"}, {12'345'678, "12M"},
      {2'000'000'000, "2.0G"},
  };
  for (const auto& [n, text] : counts) EXPECT_EQ(short_count(n), text) << n;

  EXPECT_EQ(query_param("/requests?limit=5", "limit"), "5");
  // The first of repeated parameters wins.
  EXPECT_EQ(query_param("/requests?a=1&limit=7&limit=8", "limit"), "7");
  // Present without a value is an empty string; absent, or only the end of a longer name as in
  // xlimit, is nullopt.
  EXPECT_EQ(query_param("/requests?limit", "limit"), "");
  EXPECT_EQ(query_param("/requests?xlimit=5", "limit"), std::nullopt);
  EXPECT_EQ(query_param("/requests", "limit"), std::nullopt);
}

TEST(SummarizeError, ReadsEveryShapeAndKeepsTheLineClean) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string code, message;
  };
  const std::string long_text(300, 'x');
  // The code is the error's own string code, else its status or type: OpenAI's null and Gemini's
  // number 429 are passed over. With none of these it is "http_" and the status. Messages stop at
  // 200 bytes: 199 letters and a two-byte character make 201, so the character goes whole. Of an
  // escape sequence only the control byte turns into a space, so "[31m" stays. Escaped quotes do
  // not end a quoted string early.
  const Case cases[] = {
      {"Gateway", 502, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: down"}})", "UPSTREAM_ERROR",
       "Upstream error: down"},
      {"OpenAI", 400, R"({"error":{"message":"bad tools","type":"invalid_request_error","param":null,"code":null}})",
       "invalid_request_error", "bad tools"},
      {"Anthropic", 401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "authentication_error", "invalid x-api-key"},
      {"Gemini", 429, R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})", "RESOURCE_EXHAUSTED",
       "quota"},
      {"StringError", 500, R"({"error":"boom"})", "http_500", "boom"},
      {"PlainText", 415, "Expected request with `Content-Type: application/json`", "http_415",
       "Expected request with `Content-Type: application/json`"},
      {"JsonWithoutMessage", 404, "{}", "http_404", ""},
      {"ControlCharacters", 400, "line one\nline\ttwo\x1b[31m", "http_400", "line one line two [31m"},
      {"Long", 400, long_text, "http_400", std::string(200, 'x')},
      // Cut before a character that would not fit whole; bad bytes replaced.
      {"CutOnACharacter", 400, std::string(199, 'a') + "\xc3\xa9", "http_400", std::string(199, 'a')},
      {"QuotedStringLeftOut", 422, R"(messages: invalid type: string "my \"secret\" words", expected a sequence)",
       "http_422", "messages: invalid type: string \"\xe2\x80\xa6\", expected a sequence"},
      {"InvalidUtf8", 400, "a\xff\xc3" "b", "http_400", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorSummary e = summarize_error(c.status, c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(LogThrottle, OneLineAKeyASecondWithTheCountHeldBack) {
  // admit() gives nullopt for a line to hold back, else the number held back since the key's last
  // line. It takes the time as an argument, so the test need not sleep.
  LogThrottle t(std::chrono::seconds(1), 4);
  const auto t0 = LogThrottle::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(t.admit("a", t0), 0u);
  EXPECT_EQ(t.admit("b", t0), 0u);  // another reason is its own
  EXPECT_EQ(t.admit("a", t0 + std::chrono::milliseconds(10)), std::nullopt);
  EXPECT_EQ(t.admit("a", t0 + std::chrono::milliseconds(999)), std::nullopt);
  // The second runs from the last line let through, not from the last try, and is over at exactly
  // 1 s. The two held back are those at 10 and 999 ms.
  EXPECT_EQ(t.admit("a", t0 + std::chrono::seconds(1)), 2u);
  EXPECT_EQ(t.admit("a", t0 + std::chrono::milliseconds(1500)), std::nullopt);
  // Many distinct reasons: bounded, and each still gets its first line.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t.admit(std::to_string(i), t0 + std::chrono::seconds(5)), 0u);
}

TEST(LoopbackHost, OnlyThisMachinesNames) {
  for (std::string_view yes : {"localhost", "LOCALHOST:8080", "localhost.", "127.0.0.1", "127.0.0.1:80", "127.255.0.1",
                               "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  }
  // The whole text must fit: a loopback name at the start of a longer one, or after the colon, is
  // not enough. Nor are an octet over 255, a missing or empty octet, an empty or non-numeric port,
  // or an unclosed bracket. The final dot allowed after localhost is refused after an address.
  for (std::string_view no : {"", "rebound.attacker.example", "localhost.evil.test", "127.0.0.1.evil.test",
                              "127.0.0.256", "127.0.0", "127.0.0.1:", "127.0.0.1:8o", "[::1]x", "[::2]:80", "[::1",
                              "0.0.0.0", "10.0.0.1:8080", "evil.test:127.0.0.1", "127..0.1", "127.0.0.1.", "127.0.0.1000"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
}

}  // namespace
}  // namespace corvanth::server
