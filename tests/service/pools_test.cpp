// Several keys and providers end to end: an upstream's pool of keys and its
// fallback upstreams, tried again before the answer begins when a call
// could not be made or was answered 429 or 5xx; a 429 rests its key (for as
// long as the answer says, never less than before), a 401 takes it out; a
// request every key of which rests is refused in its own dialect without a
// call; an upstream failing in a row is skipped a while. Keys never show.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "api/json/read.hpp"
#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_upstream.hpp"

namespace corvanth::testing {
namespace {

constexpr std::string_view kChat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const std::vector<std::string> kKeys = {"sk-pool-key-one", "sk-pool-key-two", "sk-pool-key-three"};

Script status(int code, std::vector<http::Header> headers = {}) {
  Script s;
  s.status = code;
  s.headers.insert(s.headers.end(), headers.begin(), headers.end());
  s.body = code == 200 ? R"({"id":"c1","choices":[{"index":0,"message":{"content":"Hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"
                       : R"({"error":{"message":"busy"}})";
  return s;
}

// What a request's calls were: "upstream#key=status" ("-" for no answer).
struct Seen {
  std::string upstream;
  std::size_t key = 0;
  std::string status;
  std::uint64_t wait_ms = 0;
};

class PoolsTest : public ::testing::Test {
 protected:
  PoolsTest() : logs_(LogCapture::install()) {}

  // "primary" (three keys, m1) falls back to "backup" (one key).
  config::Config with(std::uint64_t max_attempts = 3, std::string primary_url = {}) {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = refused_base() + "/v1/chat/completions";
    c.routing.fast_local_intents = {};
    c.server.upstream_url = primary_.base() + "/v1";
    c.server.max_attempts = max_attempts;
    config::UpstreamConfig p{"primary", primary_url.empty() ? primary_.base() + "/v1" : primary_url, std::nullopt,
                             std::nullopt, {"m1"}};
    p.api_keys = kKeys;
    p.fallback = {"backup", "nowhere"};
    config::UpstreamConfig b{"backup", backup_.base() + "/v1", "sk-backup-key", std::nullopt, {"m2"}};
    c.upstreams = {p, b};
    return c;
  }
  void start(config::Config c) { gw_ = std::make_unique<Gateway>(std::move(c)); }
  HttpResult post(std::string_view path = "/v1/chat/completions", std::string_view body = kChat) {
    return http_call(json_post(gw_->base() + std::string(path), std::string(body)));
  }
  // The newest request's calls, from the request log.
  std::vector<Seen> attempts() {
    std::vector<Seen> out;
    auto log = api::read_json(get_body(gw_->base() + "/requests?limit=1"));
    if (!log) return out;
    const auto* list = log->find("requests")->get_if<api::JsonArray>();
    if (list == nullptr || list->empty()) return out;
    const api::JsonValue* tries = list->front().find("attempts");
    if (tries == nullptr) return out;
    for (const api::JsonValue& a : *tries->get_if<api::JsonArray>()) {
      Seen s;
      s.upstream = *a.find("upstream")->get_if<std::string>();
      s.key = *a.find("key")->get_if<std::uint64_t>();
      const auto* code = a.find("status")->get_if<std::uint64_t>();
      s.status = code != nullptr ? std::to_string(*code) : "-";
      s.wait_ms = *a.find("wait_ms")->get_if<std::uint64_t>();
      out.push_back(s);
    }
    return out;
  }
  static std::string text(const std::vector<Seen>& seen) {
    std::string out;
    for (const Seen& s : seen) out += (out.empty() ? "" : " ") + s.upstream + "#" + std::to_string(s.key) + "=" + s.status;
    return out;
  }
  // The keys the upstreams were called with, in order.
  static std::vector<std::string> keys_of(const MockUpstream& m) {
    std::vector<std::string> out;
    for (const Recorded& r : m.requests()) out.push_back(r.header("authorization"));
    return out;
  }
  // A pooled upstream's key, as /stats shows it.
  const api::JsonValue* key_state(const api::JsonValue& stats, std::string_view upstream, std::size_t key) {
    for (const api::JsonValue& u : *stats.find("upstreams")->get_if<api::JsonArray>()) {
      if (*u.find("name")->get_if<std::string>() != upstream) continue;
      return &(*u.find("health")->find("keys")->get_if<api::JsonArray>())[key - 1];
    }
    return nullptr;
  }

  LogCapture& logs_;
  MockUpstream primary_;
  MockUpstream backup_;
  std::unique_ptr<Gateway> gw_;
};

// Each sequence of answers, the calls it leads to, and the answer the
// client gets.
struct Sequence {
  std::string_view name;
  std::vector<Script> primary, backup;
  std::uint64_t max_attempts;
  std::string_view calls;  // upstream#key=status
  int status;
  std::vector<std::string> primary_keys;
};

TEST_F(PoolsTest, FailureSequencesAndTheCallsTheyLeadTo) {
  const std::string k1 = "Bearer " + kKeys[0], k2 = "Bearer " + kKeys[1], k3 = "Bearer " + kKeys[2];
  const std::vector<Sequence> cases = {
      {"a 429 goes on to the next key at once", {status(429, {{"retry-after", "30"}}), status(200)}, {}, 3,
       "primary#1=429 primary#2=200", 200, {k1, k2}},
      {"a 503 goes on to the next key", {status(503), status(200)}, {}, 3, "primary#1=503 primary#2=200", 200, {k1, k2}},
      {"every key failing goes on to the fallback", {status(500), status(502), status(529)}, {status(200)}, 4,
       "primary#1=500 primary#2=502 primary#3=529 backup#1=200", 200, {k1, k2, k3}},
      {"the retry budget ends with the last answer", {status(503), status(504), status(200)}, {}, 2,
       "primary#1=503 primary#2=504", 504, {k1, k2}},
      {"a 401 is the answer, and not tried again", {status(401)}, {}, 3, "primary#1=401", 401, {k1}},
      {"a 400 is the answer", {status(400)}, {}, 3, "primary#1=400", 400, {k1}},
  };
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.name);
    primary_.drop_scripts();
    backup_.drop_scripts();
    start(with(c.max_attempts));
    const std::size_t before_p = primary_.requests().size(), before_b = backup_.requests().size();
    for (const Script& s : c.primary) primary_.push(s);
    for (const Script& s : c.backup) backup_.push(s);
    const HttpResult r = post();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(text(attempts()), c.calls);
    std::vector<std::string> keys = keys_of(primary_);
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(before_p));
    EXPECT_EQ(keys, c.primary_keys);
    if (!c.backup.empty()) {
      ASSERT_EQ(backup_.requests().size(), before_b + 1);
      EXPECT_EQ(backup_.requests().back().header("authorization"), "Bearer sk-backup-key");
      EXPECT_NE(backup_.requests().back().body.find(R"("model":"m1")"), std::string::npos) << "the model as asked";
    }
  }
}

// A connection refused was never carried out: the next upstream gets it. A
// call that stalls past the time limit may have been: it is not made again.
TEST_F(PoolsTest, ARefusedConnectionIsTriedElsewhereAStallIsNot) {
  start(with(3, refused_base() + "/v1"));
  HttpResult r = post();
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(attempts()), "primary#1=- primary#2=- primary#3=-");
  config::Config c = with(4, refused_base() + "/v1");
  start(c);
  backup_.push(status(200));
  r = post();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(attempts()), "primary#1=- primary#2=- primary#3=- backup#1=200");

  c = with(3);
  c.server.upstream_timeout_secs = 1;
  start(c);
  Script stall;
  stall.never_answer = true;
  primary_.push(stall);
  const std::size_t before = backup_.requests().size();
  r = post();
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(attempts()), "primary#1=-");
  EXPECT_EQ(backup_.requests().size(), before);
}

// No try starts past the time limit counted from the first: an upstream
// that takes 0.7 s to say 503 gets two calls within a limit of 1 s, though
// the budget and the keys would allow three.
TEST_F(PoolsTest, NoTryStartsPastTheTimeLimit) {
  const auto slow_503 = [](int fd) {
    RawUpstream::read_request(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the upstream's slowness, not a wait for the test
    RawUpstream::write_all(fd, "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
                               "content-length: 2\r\nconnection: close\r\n\r\n{}");
  };
  RawUpstream slow({slow_503, slow_503, slow_503});
  config::Config c = with(3, slow.base() + "/v1");
  c.upstreams[0].fallback = {};
  c.server.upstream_timeout_secs = 1;
  start(c);
  const HttpResult r = post();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(text(attempts()), "primary#1=503 primary#2=503");
}

// A fallback of another API gets the request as asked, in its own API: a
// Messages request whose OpenAI upstream is busy goes to an Anthropic
// fallback as it came, with that upstream's key in its header; a chat
// request passes over a Gemini fallback (it takes no chat request) for the
// next one.
TEST_F(PoolsTest, AFallbackOfAnotherApiGetsTheRequestInItsOwn) {
  MockUpstream anthropic, gemini;
  config::Config c = with(4);
  c.upstreams[0].fallback = {"claude", "gem", "backup"};
  c.upstreams.push_back({"claude", anthropic.base() + "/v1", "sk-ant-fallback", std::nullopt, {}, "anthropic"});
  c.upstreams.push_back({"gem", gemini.base() + "/v1beta", "gm-fallback", std::nullopt, {}, "gemini"});
  start(c);
  for (int i = 0; i < 3; ++i) primary_.push(status(503));
  Script native;
  native.body = R"({"id":"msg_1","type":"message","role":"assistant","model":"m1","content":[{"type":"text","text":"hi"}],)"
                R"("stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":2}})";
  anthropic.push(native);
  const std::string body = R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  HttpResult r = post("/v1/messages", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, native.body);
  EXPECT_EQ(text(attempts()), "primary#1=503 primary#2=503 primary#3=503 claude#1=200");
  ASSERT_EQ(anthropic.requests().size(), 1u);
  EXPECT_EQ(anthropic.requests()[0].target, "/v1/messages");
  EXPECT_EQ(anthropic.requests()[0].body, body);
  EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), "sk-ant-fallback");

  // A chat request passes over the Gemini fallback: a Gemini upstream takes
  // no chat request.
  c.upstreams[0].fallback = {"gem", "backup"};
  start(c);
  for (int i = 0; i < 3; ++i) primary_.push(status(503));
  backup_.push(status(200));
  r = post();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(attempts()), "primary#1=503 primary#2=503 primary#3=503 backup#1=200");
  EXPECT_EQ(gemini.requests().size(), 0u);
}

// A retry other than a rotation after a 429 waits a backoff first, of at
// most the first step (100 ms) before the first retry.
TEST_F(PoolsTest, RetriesWaitABackoffRotationsDoNot) {
  start(with(3));
  primary_.push(status(429));
  primary_.push(status(503));
  primary_.push(status(200));
  EXPECT_EQ(post().status, 200);
  const std::vector<Seen> seen = attempts();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].wait_ms, 0u);
  EXPECT_EQ(seen[1].wait_ms, 0u) << "a rotation after a 429 goes at once";
  EXPECT_LE(seen[2].wait_ms, 100u);
}

// A stream is tried again only before its answer begins; once a byte went
// to the client, what comes is relayed.
TEST_F(PoolsTest, AStreamIsTriedAgainOnlyBeforeItsFirstByte) {
  start(with(3));
  primary_.push(status(429));
  primary_.push(event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n", "data: [DONE]\n\n"}));
  HttpResult r = post("/v1/chat/completions", R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("[DONE]"), std::string::npos);
  EXPECT_EQ(text(attempts()), "primary#1=429 primary#2=200");

  // Broken after its first event with a 429 error: relayed, not retried.
  primary_.push(event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
                              "data: {\"error\":{\"code\":429,\"message\":\"slow down\"}}\n\n"}));
  const std::size_t before = primary_.requests().size();
  r = post("/v1/chat/completions", R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("slow down"), std::string::npos);
  EXPECT_EQ(primary_.requests().size(), before + 1);
}

// A 429 rests its key as long as its answer says (each form), a later
// shorter one does not shorten it, and when every key of the upstream and
// its fallbacks rests, the request is refused at once in its own dialect.
TEST_F(PoolsTest, CooldownsHonourTheAnswerAndAllRestingIsA429InEachDialect) {
  start(with(4));
  const auto when = std::chrono::system_clock::now() + std::chrono::seconds(120);
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  primary_.push(status(429, {{"retry-after", "30"}}));
  primary_.push(status(429, {{"retry-after", date}}));
  primary_.push(status(429, {{"x-ratelimit-reset-requests", "6m0s"}, {"x-ratelimit-reset-tokens", "1s"}}));
  backup_.push(status(429));  // the default rest: 30 s
  HttpResult r = post();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(text(attempts()), "primary#1=429 primary#2=429 primary#3=429 backup#1=429");

  auto stats = api::read_json(get_body(gw_->base() + "/stats"));
  ASSERT_TRUE(stats);
  const std::int64_t now = server::unix_ms_now();
  const auto rest_secs = [&](std::string_view upstream, std::size_t key) -> std::int64_t {
    const api::JsonValue* k = key_state(*stats, upstream, key);
    if (k == nullptr || *k->find("state")->get_if<std::string>() != "cooling") return -1;
    const std::string& until = *k->find("until")->get_if<std::string>();
    std::tm u{};
    strptime(until.c_str(), "%Y-%m-%dT%H:%M:%S", &u);
    return (static_cast<std::int64_t>(timegm(&u)) * 1000 - now + 500) / 1000;
  };
  EXPECT_NEAR(rest_secs("primary", 1), 30, 2);
  EXPECT_NEAR(rest_secs("primary", 2), 120, 2);
  EXPECT_NEAR(rest_secs("primary", 3), 360, 2);
  EXPECT_NEAR(rest_secs("backup", 1), 30, 2);

  // Every key rests: 429 in the caller's dialect, with the shortest rest,
  // and no call.
  const std::size_t calls = primary_.requests().size() + backup_.requests().size();
  struct Form {
    std::string_view path, body, shape;
  };
  for (const Form& f : {Form{"/v1/chat/completions", kChat, R"("code":"RATE_LIMITED")"},
                        Form{"/v1/messages", R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
                             R"("type":"rate_limit_error")"},
                        Form{"/v1/responses", R"({"model":"m1","input":"hi"})", R"("code":"RATE_LIMITED")"},
                        Form{"/v1beta/models/m1:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
                             R"("status":"RESOURCE_EXHAUSTED")"}}) {
    SCOPED_TRACE(f.path);
    r = post(f.path, f.body);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_NE(r.body.find(f.shape), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("resting after a 429"), std::string::npos) << r.body;
    const int after = std::stoi(r.header("retry-after").empty() ? "0" : r.header("retry-after"));
    EXPECT_GE(after, 28);
    EXPECT_LE(after, 30);
  }
  EXPECT_EQ(primary_.requests().size() + backup_.requests().size(), calls);
}

// A 429 rests its key and a 401 takes its key out (said once, by
// position): the next call takes another. Keys never show in the log
// lines, the request log, /stats or /metrics.
TEST_F(PoolsTest, ARestingOrRefusedKeyIsPassedOverAndKeysNeverShow) {
  start(with(1));
  primary_.push(status(429, {{"retry-after", "300"}}));
  EXPECT_EQ(post().status, 429);  // key 1 rests 300 s
  primary_.push(status(401));
  EXPECT_EQ(post().status, 401);  // key 2 is out
  primary_.push(status(200));
  EXPECT_EQ(post().status, 200);  // key 3
  EXPECT_EQ(text(attempts()), "primary#3=200");
  primary_.push(status(200));
  EXPECT_EQ(post().status, 200);  // key 3 again: the others rest or are out
  EXPECT_EQ(text(attempts()), "primary#3=200");
  auto stats = api::read_json(get_body(gw_->base() + "/stats"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*key_state(*stats, "primary", 1)->find("state")->get_if<std::string>(), "cooling");
  EXPECT_EQ(*key_state(*stats, "primary", 2)->find("state")->get_if<std::string>(), "out");
  EXPECT_EQ(*key_state(*stats, "primary", 3)->find("state")->get_if<std::string>(), "ready");
  EXPECT_EQ(*key_state(*stats, "primary", 3)->find("calls")->get_if<std::uint64_t>(), 2u);

  const auto lines = logs_.take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("WARN") &&
                                   l.find("Key 2 of upstream \"primary\" was refused (401)") != std::string::npos;
                          }),
            1);
  std::string everything = get_body(gw_->base() + "/requests") + get_body(gw_->base() + "/stats") +
                           get_body(gw_->base() + "/metrics");
  for (const std::string& l : lines) everything += l;
  EXPECT_NE(everything.find("corvanth_upstream_key_state{upstream=\"primary\",key=\"2\",state=\"out\"} 1"),
            std::string::npos);
  for (const std::string& k : kKeys) EXPECT_EQ(everything.find(k), std::string::npos) << k;
  EXPECT_EQ(everything.find("sk-backup-key"), std::string::npos);
}

// An upstream that fails three times in a row is skipped while its
// fallback can answer; /stats says so.
TEST_F(PoolsTest, AnUpstreamFailingInARowIsSkippedForAWhile) {
  config::Config c = with(2);
  c.upstreams[0].api_keys = {};
  c.upstreams[0].api_key = "sk-single-key";
  start(c);
  for (int i = 0; i < 3; ++i) {
    primary_.push(status(503));
    backup_.push(status(200));
    EXPECT_EQ(post().status, 200);
    EXPECT_EQ(text(attempts()), "primary#1=503 backup#1=200");
  }
  const std::size_t before = primary_.requests().size();
  backup_.push(status(200));
  EXPECT_EQ(post().status, 200);
  EXPECT_EQ(text(attempts()), "backup#1=200");
  EXPECT_EQ(primary_.requests().size(), before);
  auto stats = api::read_json(get_body(gw_->base() + "/stats"));
  ASSERT_TRUE(stats);
  for (const api::JsonValue& u : *stats->find("upstreams")->get_if<api::JsonArray>()) {
    if (*u.find("name")->get_if<std::string>() != "primary") continue;
    EXPECT_EQ(*u.find("health")->find("state")->get_if<std::string>(), "skipped");
    EXPECT_EQ(*u.find("health")->find("failures")->get_if<std::uint64_t>(), 3u);
  }
}

}  // namespace
}  // namespace corvanth::testing
