// What the gateway shows of its work: the request log (/requests and its
// live feed), /metrics as Prometheus reads it, the status line and the
// dashboard's files, after requests that took each route.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "api/json/read.hpp"
#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

// Tests send requests with known routes and token counts through a gateway and look for the same
// figures in /requests, /metrics, /stats and the status line. The prompt chooses the route ("run
// the build" local, "explain the architecture" remote) and the model chooses the upstream. Record
// ids count up from 1 in each gateway, so tests wait for an id with wait_for_record before they
// read what a stream left behind. The three upstreams share one mock, whose answers must be pushed
// in the order of use. chat joins its arguments into the JSON unescaped.
std::string chat(std::string_view model, std::string_view text, bool stream = false) {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" + std::string(text) +
         R"("}])" + (stream ? R"(,"stream":true)" : "") + "}";
}

// Serves both as the upstream's script and as the text expected at the client, since a relayed
// stream must arrive unchanged. Its usage, 21 and 2, comes after the text in a chunk without
// choices.
const std::string kStreamed =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n";

// A record's JSON with its clock readings left out.
std::string timeless(std::string json) {
  // The patterns demand the exact format, milliseconds with three digits included. A reading
  // written differently is not replaced, and the comparison then fails.
  json = std::regex_replace(json, std::regex(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")re"), R"("time":T)");
  return std::regex_replace(json, std::regex(R"re("(ttfb|total|gateway)_ms":\d+\.\d{3})re"), R"("$1_ms":N)");
}

// The records of a /requests body, one JSON text each.
std::vector<std::string> entries(const std::string& body) {
  std::vector<std::string> out;
  // A record starts with its id and may hold one nested object, its error. The outer object starts
  // with "run" and so does not match. Deeper nesting, or a brace inside a string, would break this
  // pattern.
  const std::regex entry(R"re(\{"id":[^{}]*(\{[^{}]*\})?[^{}]*\})re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

class ObserveServiceTest : public ::testing::Test {
 protected:
  ObserveServiceTest() : logs_(LogCapture::install()) {}

  // Without prices, remote answers have a null cost. With local_down the local endpoint refuses
  // connections, which makes a request for it fall back.
  void start(bool local_down = false, std::vector<config::PriceEntry> prices = {}) {
    config::Config c;
    c.prices = std::move(prices);
    c.llm.model = "local-m";
    c.llm.endpoint = (local_down ? refused_base() : local_.base()) + "/v1/chat/completions";
    c.server.upstream_url = remote_.base() + "/default/v1";
    // The three entries differ in dialect but lead to the same mock. A Responses request is
    // relayed for m1 and translated for c1; a Messages request is relayed for a1 and translated
    // for m1.
    c.upstreams = {{"primary", remote_.base() + "/v1", "secret", std::nullopt, {"m1"}},
                   {"claude", remote_.base() + "/v1", "secret", std::nullopt, {"a1"}, "anthropic"},
                   {"plain", remote_.base() + "/v1", "secret", std::nullopt, {"c1"}, "chat"}};
    // A profile makes the key compulsory, so the helpers that post send k-dev, and records made
    // with it carry the profile dev.
    c.api_key_profiles = {{"dev", "k-dev", {"primary", "claude", "plain"}}};
    gw_ = std::make_unique<Gateway>(std::move(c));
  }
  HttpResult post(const std::string& body, bool h2 = false) {
    return http_call(json_post(gw_->base() + "/v1/chat/completions", body, {"Authorization: Bearer k-dev"}, h2));
  }
  HttpResult get(const std::string& path, std::vector<std::string> headers = {}) {
    HttpCall c;
    c.url = gw_->base() + path;
    c.headers = std::move(headers);
    return http_call(c);
  }
  // Waits until the log holds a record with an id above `after`: a stream is
  // recorded when its relay ends, just after the client has the last byte.
  // Returns the feed's first piece.
  // `open` is fired once the feed has answered.
  std::string wait_for_record(std::uint64_t after, Signal* open = nullptr) {
    HttpCall c;
    c.url = gw_->base() + "/requests/stream?after=" + std::to_string(after);
    c.headed = open;
    // The feed does not end by itself. The client leaves as soon as one byte has come, and the
    // time limit below bounds the wait if no record ever does.
    c.stop_after = 1;
    c.give_up_after_ms = 10000;
    return http_call(c).body;
  }

  // A request of each route: local, remote, a streamed fallback after a
  // context overflow (over h2c), and a body the gateway refuses.
  void mixed_load() {
    // Gives records 1 to 4 in this order, and tests rely on those ids. ASSERT macros return from
    // the function they stand in, so this one has to stay void.
    local_.push(Script{});  // usage 3 + 4
    ASSERT_EQ(post(chat("m1", "run the build")).status, 200);
    Script remote;
    remote.body = R"({"id":"r","usage":{"prompt_tokens":12,"completion_tokens":5}})";
    remote_.push(remote);
    ASSERT_EQ(post(chat("m1", "explain the architecture")).status, 200);
    // The local server answers 400 with an overflow message, so the gateway asks the remote one
    // instead. The client sees just the remote stream, while the record names the fallback's
    // reason.
    Script overflow;
    overflow.status = 400;
    overflow.body = R"({"error":"maximum context length exceeded"})";
    local_.push(overflow);
    remote_.push(event_stream({kStreamed}));
    ASSERT_EQ(post(chat("m1", "run the build", true), true).body, kStreamed);
    ASSERT_EQ(post("{not json").status, 400);
    // The refused request is the fourth record, so an id above 3 means that the stream's record is
    // in the log as well.
    wait_for_record(3);
  }

  LogCapture& logs_;
  MockUpstream local_;
  MockUpstream remote_;
  // Destroyed before the mocks, being declared after them, so no gateway outlives the servers it
  // uses.
  std::unique_ptr<Gateway> gw_;
};

TEST_F(ObserveServiceTest, TheLogHoldsEachRequestNewestFirstWithoutItsText) {
  start();
  mixed_load();
  HttpResult r = get("/requests");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Without this header a browser does not let a page of another origin read the log.
  EXPECT_EQ(r.count("access-control-allow-origin"), 0);
  EXPECT_EQ(r.body.find("run the"), std::string::npos) << "no message text";
  EXPECT_EQ(r.body.find("k-dev"), std::string::npos) << "no key";
  auto e = entries(r.body);
  ASSERT_EQ(e.size(), 4u) << r.body;
  // Newest first, so want[0] is record 4. It stops at the byte count, and its error is checked
  // apart. The bytes of the others are body lengths: 61 is the length of the remote answer in
  // mixed_load. The local answer costs 0.0, the remote ones null, as no prices are set. A body
  // that could not be parsed leaves the model empty and the intent null.
  const std::vector<std::string> want = {
      R"({"id":4,"time":T,"dialect":"chat","protocol":"HTTP/1.1","profile":"dev","model":"","intent":null,"confidence":0.0,"route":"none","fallback":null,"upstream":null,"answered_by":null,"status":400,"stream":false,"ending":"complete","input_tokens":0,"output_tokens":0,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"tokens_estimated":false,"cost_usd":null,"ttfb_ms":N,"total_ms":N,"gateway_ms":N,"bytes":)",
      R"({"id":3,"time":T,"dialect":"chat","protocol":"h2c","profile":"dev","model":"m1","intent":"SHELL","confidence":0.8,"route":"remote","fallback":"context_overflow","upstream":"primary","answered_by":"m1","status":200,"stream":true,"ending":"complete","input_tokens":21,"output_tokens":2,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"tokens_estimated":false,"cost_usd":null,"ttfb_ms":N,"total_ms":N,"gateway_ms":N,"bytes":)" +
          std::to_string(kStreamed.size()) + R"(,"error":null})",
      R"({"id":2,"time":T,"dialect":"chat","protocol":"HTTP/1.1","profile":"dev","model":"m1","intent":"ARCHITECTURE","confidence":0.7,"route":"remote","fallback":null,"upstream":"primary","answered_by":"m1","status":200,"stream":false,"ending":"complete","input_tokens":12,"output_tokens":5,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"tokens_estimated":false,"cost_usd":null,"ttfb_ms":N,"total_ms":N,"gateway_ms":N,"bytes":61,"error":null})",
      R"({"id":1,"time":T,"dialect":"chat","protocol":"HTTP/1.1","profile":"dev","model":"m1","intent":"SHELL","confidence":0.8,"route":"local","fallback":null,"upstream":"local","answered_by":"local-m","status":200,"stream":false,"ending":"complete","input_tokens":3,"output_tokens":4,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"tokens_estimated":false,"cost_usd":0.0,"ttfb_ms":N,"total_ms":N,"gateway_ms":N,"bytes":60,"error":null})",
  };
  EXPECT_TRUE(timeless(e[0]).starts_with(want[0])) << e[0];
  // A refusal says why, as its answer did.
  EXPECT_TRUE(e[0].ends_with(R"(,"error":{"code":"http_400","message":"Failed to parse the request body as JSON: key must be a string at line 1 column 2"}})")) << e[0];
  for (std::size_t i = 1; i < want.size(); ++i) EXPECT_EQ(timeless(e[i]), want[i]);

  // The times: the stream's first byte came before its end, and the
  // gateway's own share is part of the whole.
  auto stream = api::read_json(e[1]);
  ASSERT_TRUE(stream);
  // The reader may hold a number as a double or as an unsigned integer; get_if gives null for the
  // type it is not, so the second is tried. The key must exist, as the pointer is used unchecked.
  const auto number = [&](std::string_view key) {
    const api::JsonValue* v = stream->find(key);
    if (const double* d = v->get_if<double>()) return *d;
    return static_cast<double>(*v->get_if<std::uint64_t>());
  };
  EXPECT_GT(number("ttfb_ms"), 0);
  EXPECT_LE(number("ttfb_ms"), number("total_ms"));
  EXPECT_LE(number("gateway_ms"), number("total_ms"));

  EXPECT_EQ(entries(get("/requests?limit=2").body).size(), 2u);
  // The seven characters are {"id":4, so a limit of 1 keeps the newest record and not the oldest.
  EXPECT_EQ(timeless(entries(get("/requests?limit=1").body)[0]).substr(0, 7), R"({"id":4)");
  // A limit of zero, a word and a negative number are refused instead of being replaced by a
  // default.
  for (const char* bad : {"/requests?limit=0", "/requests?limit=x", "/requests?limit=-1"}) {
    EXPECT_EQ(get(bad).status, 400) << bad;
  }
}

TEST_F(ObserveServiceTest, TheFeedSendsEachRecordAsItFinishes) {
  start();
  local_.push(Script{});
  ASSERT_EQ(post(chat("m1", "run the build")).status, 200);
  // The run's name is read from the gateway itself, because it is part of the event ids compared
  // below.
  const std::string run = gw_->state().observer->run();
  ASSERT_FALSE(run.empty());

  // A feed opened now waits for the next record. Event ids name the run.
  std::string got;
  // Fired when the feed has answered. Without waiting for it, the next request could finish before
  // the feed is open, and the test would see a replay where it means to see a live record.
  Signal open;
  std::thread feed([&] { got = wait_for_record(1, &open); });
  EXPECT_TRUE(open.wait());
  remote_.push(Script{});
  ASSERT_EQ(post(chat("m1", "explain the architecture")).status, 200);
  // The feed's thread writes got, so it may be read only after the join.
  feed.join();
  EXPECT_TRUE(got.starts_with("id: " + run + ":2\nevent: request\ndata: {\"id\":2,")) << got;
  EXPECT_TRUE(got.ends_with("}\n\n")) << got;
  EXPECT_NE(got.find(R"("route":"remote")"), std::string::npos) << got;

  // From an id, the records after it come at once, oldest first; so they
  // do after a Last-Event-ID, bare or with its run.
  EXPECT_TRUE(wait_for_record(0).starts_with("id: " + run + ":1\nevent: request\ndata: {\"id\":1,"));
  // A browser's EventSource repeats the last event id it saw, here 1 with its run. The bare number
  // must resume at record 2 as well.
  for (const std::string& last : {std::string("1"), run + ":1"}) {
    HttpCall resume;
    resume.url = gw_->base() + "/requests/stream";
    resume.headers = {"Last-Event-ID: " + last};
    resume.stop_after = 1;
    HttpResult r = http_call(resume);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_TRUE(r.body.starts_with("id: " + run + ":2\n")) << r.body;
  }
  EXPECT_EQ(get("/requests/stream?after=x").status, 400);
  EXPECT_NE(get("/requests").body.find(R"({"run":")" + run + R"(","requests":[)"), std::string::npos);

  // An id of another run (the gateway restarted), or one this run never
  // gave: the reader is told to start over and gets every record kept.
  for (const std::string& after : {std::string("0a:1"), std::string("99")}) {
    // "0a:1" names a run that is not this one, and 99 is above the newest id, 2. Both must give a
    // reset. The reset has id 0, so a reader that reconnects from it asks for what comes after 0
    // and starts at record 1 again.
    HttpCall again;
    again.url = gw_->base() + "/requests/stream?after=" + after;
    again.stop_after = 1;
    const std::string body = http_call(again).body;
    EXPECT_TRUE(body.starts_with("id: " + run + ":0\nevent: reset\ndata: {}\n\nid: " + run + ":1\nevent: request\n"))
        << body;
  }
}

// Every record still kept after the given id comes, in order, however many.
TEST_F(ObserveServiceTest, TheFeedReplaysEveryRecordAfterAnId) {
  start();
  // An unfinished object is refused with 400 without calling an upstream, so no answers have to be
  // queued. The test needs a log that keeps at least 450 records.
  for (int i = 0; i < 450; ++i) ASSERT_EQ(post("{").status, 400);
  // Waits for id 450, so that the replay finds the whole set in the log.
  wait_for_record(449);
  HttpCall replay;
  replay.url = gw_->base() + "/requests/stream?after=0";
  // The feed stays open: the client leaves at the last record's end.
  replay.stop_at = "data: {\"id\":450,";
  const std::string body = http_call(replay).body;
  std::vector<std::uint64_t> ids;
  // The newline before "event" is the end of the record's id line. The number is taken from the
  // JSON, not from the event id.
  const std::regex id_line(R"(\nevent: request\ndata: \{"id":(\d+),)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id_line); it != std::sregex_iterator(); ++it) {
    ids.push_back(std::stoull((*it)[1]));
  }
  ASSERT_EQ(ids.size(), 450u) << body.substr(0, 300);
  // Ids start at 1 and the vector at 0. Together with the exact count, this rules out gaps,
  // repeats and a wrong order.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
}

TEST_F(ObserveServiceTest, MetricsCountTheRoutesAndPassPromtool) {
  start();
  mixed_load();
  HttpResult r = get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = r.body;
  // Three answered requests had 3, 12 and 21 input tokens, which sum to 36. Buckets are
  // cumulative: up to 4 holds the first, up to 16 the first two, +Inf the three. The refused
  // request is missing from the gen_ai counts but is the fourth in the overhead count. Time to
  // first token counts the one stream. The fallback is a remote request and also leaves an
  // http_4xx error for local, and a reason that did not occur still has a line with 0.
  for (const char* line : {
           R"(corvanth_requests_total{route="local",intent="SHELL",dialect="chat",status_class="2xx"} 1)",
           R"(corvanth_requests_total{route="remote",intent="SHELL",dialect="chat",status_class="2xx"} 1)",
           R"(corvanth_requests_total{route="remote",intent="ARCHITECTURE",dialect="chat",status_class="2xx"} 1)",
           R"(corvanth_requests_total{route="none",intent="none",dialect="chat",status_class="4xx"} 1)",
           R"(corvanth_fallbacks_total{reason="context_overflow"} 1)",
           R"(corvanth_fallbacks_total{reason="unreachable"} 0)",
           R"(corvanth_local_tokens_total{gen_ai_token_type="input"} 3)",
           R"(corvanth_local_tokens_total{gen_ai_token_type="output"} 4)",
           R"(corvanth_open_streams 0)",
           R"(corvanth_upstream_errors_total{upstream="local",kind="http_4xx"} 1)",
           R"(gen_ai_server_request_duration_seconds_count{gen_ai_operation_name="chat",gen_ai_request_model="m1"} 3)",
           R"(gen_ai_server_time_to_first_token_seconds_count{gen_ai_operation_name="chat",gen_ai_request_model="m1"} 1)",
           R"(gen_ai_client_token_usage_sum{gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type="input"} 36)",
           R"(gen_ai_client_token_usage_bucket{gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type="input",le="4"} 1)",
           R"(gen_ai_client_token_usage_bucket{gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type="input",le="16"} 2)",
           R"(gen_ai_client_token_usage_bucket{gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type="input",le="+Inf"} 3)",
           R"(corvanth_gateway_overhead_seconds_count 4)",
           "# TYPE gen_ai_server_request_duration_seconds histogram",
       }) {
    // The newline closes the match, so a value of 1 is not found inside 10.
    EXPECT_NE(m.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << m;
  }

  // Prometheus's own parser and linter.
  const std::string file = ::testing::TempDir() + "corvanth-metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << m;
  // promtool must be on the PATH; without it the shell returns an error and the test fails. Both
  // of its outputs go to a file so that a failure can show them.
  const int rc = std::system(("promtool check metrics < " + file + " > " + file + ".out 2>&1").c_str());
  std::ifstream said(file + ".out");
  const std::string out((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << out;
  // Any remark of the linter fails the test, not just an error status.
  EXPECT_EQ(out, "");
  std::remove(file.c_str());
  std::remove((file + ".out").c_str());
}

// Spend: each answer priced by the model that answered, its cache reads at
// their price; a remote model without a price is unpriced, never free; the
// local server's answer saves what the model asked for would have cost.
TEST_F(ObserveServiceTest, SpendIsPricedByTheModelThatAnsweredAndLocalAnswersSave) {
  // Prices are in dollars per million tokens: 2 for input, 0.5 for cache reads and 10 for output.
  // c1 gets no entry, which is what makes its answer unpriced.
  start(false, {{"m1", {2, 0.5, std::nullopt, 10}}});
  local_.push(Script{});  // 3 + 4, for m1
  ASSERT_EQ(post(chat("m1", "run the build")).status, 200);
  // Cached tokens are part of the prompt: of 1000, 800 take the cache price and 200 the full one.
  // The 60 reasoning tokens are likewise inside the 100 completion tokens and add no cost.
  Script cached;
  cached.body = R"({"id":"r","usage":{"prompt_tokens":1000,"completion_tokens":100,)"
                R"("prompt_tokens_details":{"cached_tokens":800},"completion_tokens_details":{"reasoning_tokens":60}}})";
  remote_.push(cached);
  ASSERT_EQ(post(chat("m1", "explain the architecture")).status, 200);
  remote_.push(Script{});  // 3 + 4 from an unpriced model
  ASSERT_EQ(post(chat("c1", "explain the architecture")).status, 200);
  remote_.push(event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
                             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":2,"
                             "\"prompt_tokens_details\":{\"cached_tokens\":20}}}\n\ndata: [DONE]\n\n"}));
  ASSERT_EQ(post(chat("m1", "explain the architecture", true)).status, 200);
  // The last request is a stream, so its record, number 4, may come after the client has its
  // answer.
  wait_for_record(3);

  // The three sums come to $0.000046 saved, $0.0018 for the whole answer and $0.000032 for the
  // stream, where 20 of the 21 prompt tokens were cached.
  const double local_saved = (3 * 2 + 4 * 10) / 1e6;
  const double whole = (200 * 2 + 800 * 0.5 + 100 * 10) / 1e6;
  const double streamed = (1 * 2 + 20 * 0.5 + 2 * 10) / 1e6;
  auto stats = api::read_json(get("/stats").body);
  ASSERT_TRUE(stats);
  // A missing value, or one of another type, becomes -1, which no expected cost equals, so the
  // check fails instead of reading through a null pointer. count does the same with the largest
  // integer.
  const auto number = [](const api::JsonValue* v) {
    const double* d = v == nullptr ? nullptr : v->get_if<double>();
    return d == nullptr ? -1.0 : *d;
  };
  const auto count = [](const api::JsonValue* v) {
    const std::uint64_t* n = v == nullptr ? nullptr : v->get_if<std::uint64_t>();
    return n == nullptr ? ~0ull : *n;
  };
  const api::JsonValue* m1 = stats->find("per_model")->find("m1");
  // The first request asked for m1 too, but the local server answered it, so it counts under
  // local-m and adds nothing here.
  EXPECT_DOUBLE_EQ(number(m1->find("cost_usd")), whole + streamed);
  // 800 from the whole answer and 20 from the stream.
  EXPECT_EQ(count(m1->find("cache_read_tokens")), 820u);
  EXPECT_EQ(count(m1->find("reasoning_tokens")), 60u);
  EXPECT_EQ(count(m1->find("unpriced_requests")), 0u);
  EXPECT_DOUBLE_EQ(number(stats->find("per_model")->find("local-m")->find("cost_usd")), 0.0);
  const api::JsonValue* c1 = stats->find("per_model")->find("c1");
  EXPECT_DOUBLE_EQ(number(c1->find("cost_usd")), 0.0);
  // The cost of c1 shows as 0.0, so this counter is what tells an unknown cost from a free answer.
  EXPECT_EQ(count(c1->find("unpriced_requests")), 1u);
  const api::JsonValue* dev = stats->find("per_profile")->find("dev");
  EXPECT_DOUBLE_EQ(number(dev->find("cost_usd")), whole + streamed);
  EXPECT_EQ(count(dev->find("unpriced_requests")), 1u);
  EXPECT_DOUBLE_EQ(number(stats->find("local_savings_usd")), local_saved);

  // The request log, newest first: each request's own cost, null when unpriced.
  auto log = api::read_json(get("/requests").body);
  ASSERT_TRUE(log);
  // A reference into log, which therefore has to stay alive while records are read.
  const auto& records = *log->find("requests")->get_if<api::JsonArray>();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_DOUBLE_EQ(number(records[0].find("cost_usd")), streamed);
  EXPECT_EQ(count(records[0].find("cache_read_tokens")), 20u);
  // The stream reported no reasoning tokens, and that is kept as null, distinct from a count of 0.
  EXPECT_EQ(records[0].find("reasoning_tokens")->get_if<std::nullptr_t>() != nullptr, true);
  EXPECT_NE(records[1].find("cost_usd")->get_if<std::nullptr_t>(), nullptr);
  EXPECT_DOUBLE_EQ(number(records[2].find("cost_usd")), whole);
  EXPECT_EQ(count(records[2].find("cache_read_tokens")), 800u);
  EXPECT_EQ(count(records[2].find("reasoning_tokens")), 60u);
  EXPECT_DOUBLE_EQ(number(records[3].find("cost_usd")), 0.0);

  const std::string m = get("/metrics").body;
  // Doubled braces are how fmt writes a literal one. {} prints the shortest text that reads back
  // as the same double, and the gateway's output has to match it digit for digit.
  for (const std::string& line : {
           std::string(R"(corvanth_cache_read_tokens_total{gen_ai_request_model="m1"} 820)"),
           std::string(R"(corvanth_reasoning_tokens_total{gen_ai_request_model="m1"} 60)"),
           std::string(R"(corvanth_unpriced_requests_total{gen_ai_request_model="c1"} 1)"),
           fmt::format(R"(corvanth_cost_usd_total{{gen_ai_request_model="m1"}} {})", whole + streamed),
           fmt::format("corvanth_local_savings_usd_total {}", local_saved),
       }) {
    EXPECT_NE(m.find(line + "\n"), std::string::npos) << line << "\n" << m;
  }
}

TEST_F(ObserveServiceTest, AnUnreachableLocalServerIsAFallbackAndAConnectError) {
  start(true);
  remote_.push(Script{});
  ASSERT_EQ(post(chat("m1", "run the build")).status, 200);
  const std::string log = get("/requests").body;
  // A failed connection is not the final result: the record keeps the route and status of the
  // remote answer and names the reason for the fallback.
  EXPECT_NE(log.find(R"("route":"remote","fallback":"unreachable","upstream":"primary","answered_by":"m1","status":200)"),
            std::string::npos)
      << log;
  const std::string m = get("/metrics").body;
  EXPECT_NE(m.find("corvanth_upstream_errors_total{upstream=\"local\",kind=\"connect\"} 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("corvanth_fallbacks_total{reason=\"unreachable\"} 1\n"), std::string::npos) << m;
  // The 7 tokens of this request came from the remote server, so the local count stays 0. The
  // escapes are UTF-8 bytes.
  EXPECT_EQ(get("/status/line").body, "corvanth \xe2\x96\xb8 local 0 \xc2\xb7 remote 1 \xc2\xb7 fallback 1 \xc2\xb7 0 tok local");
}

TEST_F(ObserveServiceTest, AStreamThatBreaksOffIsRecordedSo) {
  start();
  remote_.push(event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"}, true));
  post(chat("m1", "explain the architecture", true));
  const std::string got = wait_for_record(0);
  // The status stays 200, as the answer had begun before the break. The failure shows in ending.
  EXPECT_NE(got.find(R"("route":"remote","fallback":null,"upstream":"primary","answered_by":"m1","status":200,"stream":true,"ending":"broken")"),
            std::string::npos)
      << got;
  const std::string m = get("/metrics").body;
  EXPECT_NE(m.find("corvanth_upstream_errors_total{upstream=\"primary\",kind=\"stream_broken\"} 1\n"), std::string::npos) << m;
}

// A client that hangs up once it has the final event, while the upstream's
// connection is still open (Codex does): the request is complete, with the
// upstream's counts. One that hangs up before it is gone.
TEST_F(ObserveServiceTest, AStreamWhoseFinalEventWasWrittenIsComplete) {
  start();
  logs_.take();  // what earlier tests left
  const std::string chat_events = kStreamed;
  const std::string messages_events =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":21,\"output_tokens\":1}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::string responses_events =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n"
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":21,\"output_tokens\":2}}}\n\n";
  // The end of a request body, from the messages array to the closing brace. It is joined to the
  // model's part below.
  const std::string ask_chat = R"([{"role":"user","content":"explain it"}],"stream":true})";
  // The members are views, so the strings they point to, declared above, must outlive the table.
  struct Case {
    std::string_view name, path, model, upstream_events;
  };
  const Case cases[] = {
      {"chat relayed", "/v1/chat/completions", "m1", chat_events},
      {"messages translated", "/v1/messages", "m1", chat_events},
      {"messages relayed", "/v1/messages", "a1", messages_events},
      {"responses translated", "/v1/responses", "c1", chat_events},
      {"responses relayed", "/v1/responses", "m1", responses_events},
  };
  // The number of records so far. Each call below makes exactly one, so waiting for an id above
  // this number returns that call's record.
  std::uint64_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        c.path == "/v1/responses"
            ? R"({"model":")" + std::string(c.model) + R"(","input":"explain it","stream":true})"
            : R"({"model":")" + std::string(c.model) + R"(","max_tokens":9,"messages":)" + ask_chat;
    // Sends one stream request and returns the length of the client's body with the record. A
    // stop_after of 0 reads to the end; hold keeps the upstream's connection open after its last
    // event.
    auto call = [&](std::size_t stop_after, bool hold) {
      Script s = event_stream({std::string(c.upstream_events)});
      // The bound of 100 tells leaving early (5 bytes) from leaving at the end, so each complete
      // stream has to be at least 100 bytes long.
      if (stop_after != 0 && stop_after < 100) {
        // The first event, and the rest only long after the client left.
        const std::size_t first = c.upstream_events.find("\n\n") + 2;
        // The hour's delay makes sure the final event cannot have been written when the client
        // hangs up, which would turn the record into a complete one.
        s.chunks = {{std::chrono::milliseconds(0), std::string(c.upstream_events.substr(0, first))},
                    {std::chrono::hours(1), std::string(c.upstream_events.substr(first))}};
      }
      s.hold_open = hold;
      if (c.model == "a1") s.headers = {{"content-type", "text/event-stream"}};
      remote_.push(s);
      HttpCall h = json_post(gw_->base() + std::string(c.path), body, {"Authorization: Bearer k-dev"});
      h.stop_after = stop_after;
      HttpResult r = http_call(h);
      const std::string got = wait_for_record(records++);
      return std::pair{r.body.size(), got};
    };
    // The whole stream, as the upstream ends it: its length.
    const auto [length, whole] = call(0, false);
    EXPECT_NE(whole.find(R"("ending":"complete","input_tokens":21,"output_tokens":2,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"tokens_estimated":false,"cost_usd":null)"),
              std::string::npos) << whole;
    // The client leaves with the last byte; the upstream has not ended.
    const std::string at_end = call(length, true).second;
    EXPECT_NE(at_end.find(R"("ending":"complete","input_tokens":21,"output_tokens":2,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"tokens_estimated":false,"cost_usd":null)"),
              std::string::npos) << at_end;
    // The client leaves with the first bytes.
    const std::string early = call(5, true).second;
    EXPECT_NE(early.find(R"("ending":"client_gone")"), std::string::npos) << early;
  }
  const std::string stats = get("/stats").body;
  // Five cases with three calls each, those the client left early included.
  EXPECT_NE(stats.find(R"("stream_requests":15)"), std::string::npos) << stats;
  std::size_t completions = 0;
  for (const std::string& line : logs_.take()) completions += line.find("Stream complete") != std::string::npos;
  // Two complete streams in each of the five cases. The early departures must not log a
  // completion.
  EXPECT_EQ(completions, 10u);
}

// Every refusal says why in one WARN line (never the body), and its record
// keeps the error; a client repeating it does not flood the log.
TEST_F(ObserveServiceTest, ARefusalSaysWhyOnceAndIsRecordedWithItsError) {
  start();
  logs_.take();
  // The role is not a known one, so the body is valid JSON but fails the check with 422. The
  // content is a marker that must not turn up in the log.
  const std::string bad = R"({"model":"m1","messages":[{"role":"critic","content":"my secret words"}]})";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(post(bad).status, 422);
  HttpCall unauthorized = json_post(gw_->base() + "/v1/chat/completions", chat("m1", "hello"));
  EXPECT_EQ(http_call(unauthorized).status, 401);
  // The line of a refusal may come just after its answer.
  const auto lines = logs_.take_when([](const std::vector<std::string>& l) {
    return !l.empty() && l.back().find("status=401") != std::string::npos;
  });
  std::vector<std::string> warned;
  for (const std::string& l : lines) {
    if (l.starts_with("WARN corvanth::server: Request refused")) warned.push_back(l);
    // Checked on every captured line, not just on the refusals.
    EXPECT_EQ(l.find("my secret words"), std::string::npos) << l;
  }
  ASSERT_GE(warned.size(), 2u);
  // There were 21 refusals, 20 of them alike. At least one line for each of the two kinds has to
  // remain.
  EXPECT_LT(warned.size(), 10u) << "repeats are collapsed";
  // Column 42 is the closing quote of "critic": 26 characters up to the opening bracket, 8 for
  // {"role": and 8 for the value with its quotes.
  EXPECT_EQ(warned[0],
            "WARN corvanth::server: Request refused (dialect=chat, status=422, code=http_422): Failed to deserialize the "
            "JSON body into the target type: messages[0].role: unknown variant `critic`, expected one of `system`, "
            "`user`, `assistant`, `tool`, `developer` at line 1 column 42");
  EXPECT_EQ(warned.back(),
            "WARN corvanth::server: Request refused (dialect=chat, status=401, code=UNAUTHORIZED): Unauthorized: "
            "Invalid or missing API key");
  // The 401 is the 21st record. With a limit of 2 the log then gives it first and the last 422
  // second.
  wait_for_record(20);
  const std::string log = get("/requests?limit=2").body;
  EXPECT_NE(log.find(R"("status":401,"stream":false)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("error":{"code":"http_422","message":"Failed to deserialize)"), std::string::npos) << log;
  // What could be read is recorded: the model the body names, and the
  // profile of a key that matches one (none for the unknown caller).
  const auto e = entries(log);
  ASSERT_EQ(e.size(), 2u) << log;
  EXPECT_NE(e[0].find(R"("profile":null,"model":"m1",)"), std::string::npos) << e[0];
  EXPECT_NE(e[1].find(R"("profile":"dev","model":"m1",)"), std::string::npos) << e[1];
}

// An upstream that fails inside its stream (after some text) is never
// reported as a success: the client gets its dialect's error, and the
// request is recorded as broken and counted.
TEST_F(ObserveServiceTest, AnErrorInsideAStreamIsAFailure) {
  start();
  logs_.take();
  // The [DONE] after the error matters: a stream that ends in the normal way still has to count as
  // failed.
  const std::string chat_failing =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
      "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\ndata: [DONE]\n\n";
  const std::string anthropic_failing =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":21,\"output_tokens\":1}}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"overloaded\"}}\n\n";
  // want must be in the client's body and never must not. upstream is the name expected in the
  // error metric.
  struct Case {
    std::string_view name, path, model, upstream, events, want, never;
  };
  const Case cases[] = {
      {"chat relayed", "/v1/chat/completions", "m1", "primary", chat_failing, "\"message\":\"overloaded\"", ""},
      {"messages translated", "/v1/messages", "m1", "primary", chat_failing,
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"overloaded\"}}", "message_stop"},
      {"messages relayed", "/v1/messages", "a1", "claude", anthropic_failing, "overloaded_error", ""},
      {"responses translated", "/v1/responses", "c1", "plain", chat_failing, "event: response.failed", "response.completed"},
  };
  std::uint64_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = event_stream({std::string(c.events)});
    if (c.model == "a1") s.headers = {{"content-type", "text/event-stream"}};
    remote_.push(s);
    const std::string body =
        c.path == "/v1/responses"
            ? R"({"model":")" + std::string(c.model) + R"(","input":"explain it","stream":true})"
            : R"({"model":")" + std::string(c.model) + R"(","max_tokens":9,"messages":[{"role":"user","content":"explain it"}],"stream":true})";
    const HttpResult r = http_call(json_post(gw_->base() + std::string(c.path), body, {"Authorization: Bearer k-dev"}));
    // The stream had already begun when the error came, so the client learns of it from the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
    // Searching for an empty text succeeds at position 0, so a case without a forbidden text has
    // to skip this check.
    if (!c.never.empty()) {
      EXPECT_EQ(r.body.find(c.never), std::string::npos) << r.body;
    }
    const std::string got = wait_for_record(records++);
    EXPECT_NE(got.find(R"("ending":"broken")"), std::string::npos) << got;
    // The count is left out of the match because primary serves two of the cases and its counter
    // goes on rising.
    EXPECT_NE(get("/metrics").body.find("corvanth_upstream_errors_total{upstream=\"" + std::string(c.upstream) +
                                        "\",kind=\"stream_broken\"}"),
              std::string::npos);
  }
  std::size_t said = 0;
  for (const std::string& line : logs_.take()) said += line.find("Stream error from the upstream") != std::string::npos;
  // One line for each of the four cases.
  EXPECT_EQ(said, 4u);
}

// An upstream that answers a stream request with a whole completion: its
// text and tool calls reach the client as its dialect's events, counted.
TEST_F(ObserveServiceTest, AWholeCompletionOnAStreamRequestIsTranslated) {
  start();
  // One message with both text and a tool call, so the translation has to produce two kinds of
  // content. The arguments are a JSON text inside a string, hence the escaped quotes.
  const std::string completion =
      R"({"id":"c1","model":"m1","choices":[{"index":0,"message":{"role":"assistant","content":"Hi there",)"
      R"("tool_calls":[{"id":"call_7","type":"function","function":{"name":"list_dir","arguments":"{\"path\":\".\"}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":5}})";
  const std::string tools = R"(,"tools":[{"name":"list_dir","input_schema":{"type":"object"}}])";
  Script whole;
  whole.body = completion;
  remote_.push(whole);
  HttpResult m = http_call(json_post(gw_->base() + "/v1/messages",
                                     R"({"model":"m1","max_tokens":9,"stream":true,"messages":[{"role":"user","content":"hi"}])" + tools + "}",
                                     {"Authorization: Bearer k-dev"}));
  // The client asked for a stream, so it gets events although the upstream sent one JSON object.
  EXPECT_EQ(m.header("content-type"), "text/event-stream");
  EXPECT_NE(m.body.find(R"("delta":{"type":"text_delta","text":"Hi there"})"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find(R"("type":"tool_use","id":"call_7","name":"list_dir")"), std::string::npos) << m.body;
  // The chat finish_reason tool_calls has to become the Messages name for the same thing.
  EXPECT_NE(m.body.find(R"("stop_reason":"tool_use")"), std::string::npos) << m.body;
  EXPECT_TRUE(m.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << m.body;

  remote_.push(whole);
  // The same completion is queued again, now for c1, whose upstream speaks chat, so the Responses
  // events have to be made from it too.
  HttpResult r = http_call(json_post(gw_->base() + "/v1/responses", R"({"model":"c1","input":"hi","stream":true})",
                                     {"Authorization: Bearer k-dev"}));
  EXPECT_NE(r.body.find(R"("delta":"Hi there")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("event: response.completed"), std::string::npos) << r.body;
  const std::string log = get("/requests").body;
  EXPECT_NE(log.find(R"("input_tokens":12,"output_tokens":5,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"tokens_estimated":false,"cost_usd":null)"), std::string::npos) << log;
}

// A model name past the limit is refused; its record keeps it cut before
// the character that would not fit, so the log and the metrics stay valid
// UTF-8 (Prometheus refuses every scrape otherwise).
TEST_F(ObserveServiceTest, ARefusedLongModelNameIsCutOnACharacter) {
  start();
  // The last character takes two bytes, which makes the name 257 bytes long. A cut at 256 would
  // leave half of it, so the record has to end at 255.
  const std::string model = std::string(255, 'a') + "\xc3\xa9";
  EXPECT_EQ(post(chat(model, "hello")).status, 400);
  wait_for_record(0);
  const std::string log = get("/requests").body;
  // The closing quote straight after the last a proves that no part of the cut character is left.
  EXPECT_NE(log.find(R"("model":")" + std::string(255, 'a') + "\""), std::string::npos) << log;
  const std::string file = ::testing::TempDir() + "corvanth-long-model.txt";
  std::ofstream(file) << get("/metrics").body;
  // Just the exit status counts here; half a character in a label would make the parser reject the
  // text.
  EXPECT_EQ(std::system(("promtool check metrics < " + file + " > /dev/null 2>&1").c_str()), 0);
  std::remove(file.c_str());
}

TEST_F(ObserveServiceTest, StatusLineAndDashboard) {
  start();
  mixed_load();
  HttpResult line = get("/status/line");
  EXPECT_EQ(line.header("content-type"), "text/plain; charset=utf-8");
  // Remote 2 includes the request that fell back, which is counted under fallback as well. The
  // refused one is in none of the numbers, and the 7 local tokens are 3 + 4.
  EXPECT_EQ(line.body, "corvanth \xe2\x96\xb8 local 1 \xc2\xb7 remote 2 \xc2\xb7 fallback 1 \xc2\xb7 7 tok local");

  HttpResult page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").find("default-src 'none'; script-src 'self';"), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(page.count("access-control-allow-origin"), 0);
  // The policy allows scripts from the page's own origin and no inline ones, so the code has to be
  // loaded from a file.
  EXPECT_NE(page.body.find(R"(<script src="/dashboard/app.js"></script>)"), std::string::npos);
  // Every file the page names is served, and nothing it loads is elsewhere.
  for (const char* path : {"/dashboard/app.js", "/dashboard/app.css", "/dashboard/uPlot.iife.min.js",
                           "/dashboard/uPlot.min.css"}) {
    HttpResult f = get(path);
    EXPECT_EQ(f.status, 200) << path;
    EXPECT_NE(page.body.find(path), std::string::npos) << path;
    EXPECT_EQ(f.header("x-content-type-options"), "nosniff");
    // Guards against a file that is served with status 200 but is empty or a stub.
    EXPECT_GT(f.body.size(), 1000u) << path;
  }
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace corvanth::testing
