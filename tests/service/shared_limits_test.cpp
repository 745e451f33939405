// Limits held in Redis: two gateways (replicas, each with its own workers,
// connections and limiter) count against the same rates and budgets; a
// budget outlives the gateways; while Redis is away a request is served and
// counted locally, or refused, as configured, and shared counting resumes
// when it answers again. Redis is Debian's server on a free loopback port.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "api/json/read.hpp"
#include "http/io_pool.hpp"
#include "server/state/limiter.hpp"
#include "server/state/shared_limiter.hpp"
#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"

namespace corvanth::testing {
namespace {

constexpr std::string_view kChat = R"({"model":"m1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";

class SharedLimitsTest : public ::testing::Test {
 protected:
  SharedLimitsTest() : logs_(LogCapture::install()) {}

  config::Config with(config::ProfileLimits limits, std::string_view on_unavailable = "open") {
    config::Config c;
    c.llm.model = "local-m";
    c.llm.endpoint = refused_base() + "/v1/chat/completions";
    c.routing.fast_local_intents = {};
    c.server.upstream_url = remote_.base() + "/v1";
    c.upstreams = {{"primary", remote_.base() + "/v1", "secret", std::nullopt, {"m1"}}};
    c.api_key_profiles = {{"team", "k-team", {"primary"}, std::move(limits)}};
    c.prices = {{"m1", {1000, std::nullopt, std::nullopt, 1000}}};  // $0.001 a token
    c.state = {"redis", redis_.url(), std::string(on_unavailable)};
    return c;
  }
  // Two replicas of one configuration.
  void start(const config::Config& c) {
    gw_[0] = std::make_unique<Gateway>(c);
    gw_[1] = std::make_unique<Gateway>(c);
    for (auto& g : gw_) wait_reachable(*g);
  }
  void stop() {
    gw_[0].reset();
    gw_[1].reset();
  }
  HttpResult post(int replica, std::string_view path, std::string_view body) {
    return http_call(json_post(gw_[replica]->base() + std::string(path), std::string(body),
                               {"Authorization: Bearer k-team", "x-api-key: k-team", "x-goog-api-key: k-team"}));
  }
  std::optional<api::JsonValue> stats(int replica) {
    auto s = api::read_json(get_body(gw_[replica]->base() + "/stats"));
    if (!s) return std::nullopt;
    return std::move(*s);
  }
  bool reachable(Gateway& g) {
    auto s = api::read_json(get_body(g.base() + "/stats"));
    const bool* yes = s ? s->find("state")->find("reachable")->get_if<bool>() : nullptr;
    return yes != nullptr && *yes;
  }
  // Until every worker's connection is up (a bounded wait for a condition).
  void wait_reachable(Gateway& g) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!reachable(g) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reachable(g));
  }
  // `clients` at once ask `asks` times in all, client c by `call(c)`: how
  // many got through, how many got the 429 with retry-after, and the rest.
  struct Burst {
    int ok = 0, limited = 0, other = 0;
  };
  static Burst burst(int clients, int asks, const std::function<HttpResult(int)>& call) {
    std::atomic<int> ok{0}, limited{0}, other{0}, asked{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        while (asked.fetch_add(1) < asks) {
          const HttpResult r = call(c);
          (r.status == 200 ? ok : r.status == 429 && r.header("retry-after") != "" ? limited : other) += 1;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return {ok.load(), limited.load(), other.load()};
  }
  static Script answer(int prompt, int completion) {
    Script s;
    s.body = R"({"id":"c1","choices":[{"index":0,"message":{"content":"Hi"}}],"usage":{"prompt_tokens":)" +
             std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
    return s;
  }

  LogCapture& logs_;
  RedisServer redis_;
  MockUpstream remote_;
  std::unique_ptr<Gateway> gw_[2];
};

// 64 clients ask three times the limit at once across both replicas:
// exactly the limit gets through, and the refusals are the 429 with
// retry-after.
TEST_F(SharedLimitsTest, TwoReplicasLetExactlyTheLimitThrough) {
  config::ProfileLimits limits;
  limits.rates.requests_per_minute = 16;
  start(with(limits));
  for (int i = 0; i < 16; ++i) remote_.push(answer(3, 4));
  const Burst b = burst(64, 48, [&](int c) { return post(c % 2, "/v1/chat/completions", kChat); });
  EXPECT_EQ(b.ok, 16);
  EXPECT_EQ(b.limited, 32);
  EXPECT_EQ(b.other, 0);
  EXPECT_EQ(remote_.requests().size(), 16u);
  // Both replicas show the one count.
  for (int replica : {0, 1}) {
    auto s = stats(replica);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->find("per_profile")->find("team")->find("limits")->find("requests_per_minute")->find("used")->get_if<std::uint64_t>(),
              16u);
  }
}

// Tokens per minute across replicas: each request reserves its estimate and
// max_tokens and uses no more; what gets through uses at most the limit and
// one request's reservation.
TEST_F(SharedLimitsTest, TokensPerMinuteOvershootAtMostOneReservation) {
  config::ProfileLimits limits;
  limits.rates.tokens_per_minute = 1000;
  limits.max_reserved_tokens = 100;  // each request reserves 100
  start(with(limits));
  for (int i = 0; i < 64; ++i) remote_.push(answer(3, 90));  // within the reservation
  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    clients.emplace_back([&, c] {
      const HttpResult r = post(c % 2, "/v1/chat/completions",
                                R"({"model":"m1","max_tokens":95,"messages":[{"role":"user","content":"hi"}]})");
      (r.status == 200 ? ok : limited) += 1;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_GE(ok.load(), 10);  // no false refusal: as many as the reservations fit
  EXPECT_LE(ok.load() * 93, 1000 + 100);
  EXPECT_EQ(ok.load() + limited.load(), 64);
}

// A budget reached mid-stream: the stream finishes, the next request (on the
// other replica) is refused, and the spend is the usage reported. The
// spend outlives both gateways.
TEST_F(SharedLimitsTest, ABudgetIsSharedAndOutlivesTheGateways) {
  config::ProfileLimits limits;
  limits.budget_tokens = 50;
  limits.max_reserved_tokens = 20;
  const config::Config c = with(limits);
  start(c);
  remote_.push(event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
                             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":40}}\n\n",
                             "data: [DONE]\n\n"}));
  HttpResult streamed = post(0, "/v1/chat/completions",
                             R"({"model":"m1","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("[DONE]"), std::string::npos);
  HttpResult refused = post(1, "/v1/chat/completions", kChat);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("has spent its budget_tokens of 50 for " +
                              server::budget_period("month", server::unix_ms_now()).name),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(remote_.requests().size(), 1u);

  const auto spent = [&](int replica) {
    auto s = stats(replica);
    return s ? *s->find("per_profile")->find("team")->find("budget_spent_tokens")->get_if<std::uint64_t>() : 0;
  };
  EXPECT_EQ(spent(0), 60u);
  EXPECT_EQ(spent(1), 60u);
  // Both gateways restart: the month's spend is Redis's.
  stop();
  start(c);
  EXPECT_EQ(spent(0), 60u);
  EXPECT_EQ(post(1, "/v1/chat/completions", kChat).status, 429);
}

// A budget in dollars, from the prices: what each answer cost is added on
// whichever replica it was served, to the cent, and the next request past it
// is refused on the other.
TEST_F(SharedLimitsTest, ADollarBudgetIsSpentAsPriced) {
  config::ProfileLimits limits;
  limits.budget_usd = 0.01;
  start(with(limits));
  remote_.push(answer(3, 4));  // 7 tokens: $0.007
  EXPECT_EQ(post(0, "/v1/chat/completions", kChat).status, 200);
  remote_.push(answer(3, 4));
  EXPECT_EQ(post(1, "/v1/chat/completions", kChat).status, 200);
  HttpResult refused = post(0, "/v1/chat/completions", kChat);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("has spent its budget_usd of 0.01"), std::string::npos) << refused.body;
  // A JSON number of any kind ("0" is read as an integer).
  const auto number = [](const api::JsonValue* v) {
    if (v == nullptr) return -1.0;
    if (const double* d = v->get_if<double>()) return *d;
    if (const std::uint64_t* u = v->get_if<std::uint64_t>()) return static_cast<double>(*u);
    return -1.0;
  };
  for (int replica : {0, 1}) {
    auto s = stats(replica);
    ASSERT_TRUE(s);
    const api::JsonValue* team = s->find("per_profile")->find("team");
    EXPECT_NEAR(number(team->find("budget_spent_usd")), 0.014, 1e-12);
    EXPECT_EQ(number(team->find("limits")->find("budget_usd")->find("reserved")), 0.0);
  }
}

// Redis away during load. Open: served, counted in this process, said in
// the log, /stats and /metrics. Back: the shared count resumes from what
// Redis held.
TEST_F(SharedLimitsTest, WhileRedisIsAwayOpenServesAndSharedCountingResumes) {
  config::ProfileLimits limits;
  limits.rates.requests_per_minute = 4;
  start(with(limits));
  for (int i = 0; i < 3; ++i) remote_.push(answer(3, 4));
  EXPECT_EQ(post(0, "/v1/chat/completions", kChat).status, 200);
  EXPECT_EQ(post(1, "/v1/chat/completions", kChat).status, 200);

  redis_.pause();
  EXPECT_EQ(post(0, "/v1/chat/completions", kChat).status, 200);  // counted in this process
  auto s = stats(0);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s->find("state")->find("reachable")->get_if<bool>());
  EXPECT_GE(*s->find("state")->find("unavailable_requests")->get_if<std::uint64_t>(), 1u);
  const std::string metrics = get_body(gw_[0]->base() + "/metrics");
  EXPECT_NE(metrics.find("corvanth_shared_state_up 0\n"), std::string::npos) << metrics;
  const auto lines = logs_.take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("WARN") && l.find("Redis at redis://127.0.0.1:" + std::to_string(redis_.port()) +
                                           " cannot be reached") != std::string::npos;
  }));

  redis_.resume();
  for (auto& g : gw_) wait_reachable(*g);
  // Redis held three of four: the two before, and the check that got no
  // answer in time, which Redis carried out when it went on (a check is
  // counted at least once, never lost). One more passes, then the shared
  // limit holds on both replicas.
  remote_.push(answer(3, 4));
  EXPECT_EQ(post(1, "/v1/chat/completions", kChat).status, 200);
  EXPECT_EQ(post(0, "/v1/chat/completions", kChat).status, 429);
  EXPECT_EQ(post(1, "/v1/chat/completions", kChat).status, 429);
}

// Closed: a limited profile's request is refused with 503 in its dialect
// while Redis is away.
TEST_F(SharedLimitsTest, WhileRedisIsAwayClosedRefusesWith503) {
  config::ProfileLimits limits;
  limits.rates.requests_per_minute = 100;
  start(with(limits, "closed"));
  remote_.push(answer(3, 4));
  EXPECT_EQ(post(0, "/v1/chat/completions", kChat).status, 200);
  redis_.pause();
  HttpResult chat = post(0, "/v1/chat/completions", kChat);
  EXPECT_EQ(chat.status, 503);
  EXPECT_NE(chat.body.find("SERVICE_UNAVAILABLE"), std::string::npos) << chat.body;
  HttpResult messages = post(1, "/v1/messages", kChat);
  EXPECT_EQ(messages.status, 503);
  EXPECT_NE(messages.body.find(R"("type":"api_error")"), std::string::npos) << messages.body;
  EXPECT_EQ(remote_.requests().size(), 1u);
  redis_.resume();
  for (auto& g : gw_) wait_reachable(*g);
  remote_.push(answer(3, 4));
  EXPECT_EQ(post(1, "/v1/chat/completions", kChat).status, 200);
}

// The budget's period is taken from the Redis server's clock by the
// script: its name and end agree with the gateway's own calendar (UTC;
// ISO weeks) for each kind of period.
TEST_F(SharedLimitsTest, ABudgetsPeriodIsTheCalendarsOnTheServersClock) {
  for (const std::string_view kind : config::kBudgetPeriods) {
    SCOPED_TRACE(kind);
    config::ProfileLimits limits;
    limits.budget_tokens = 0;  // spent before the first request
    limits.budget_period = std::string(kind);
    start(with(limits));
    const server::BudgetPeriod period = server::budget_period(kind, server::unix_ms_now());
    HttpResult refused = post(0, "/v1/chat/completions", kChat);
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("has spent its budget_tokens of 0 for " + period.name + "; it renews at " +
                                server::utc_time(period.end_ms)),
              std::string::npos)
        << refused.body;
    stop();
    redis_.cli("FLUSHALL");
  }
}

// Requests in flight across replicas: a place held on one is missing on
// the other, and comes back when the request ends.
TEST_F(SharedLimitsTest, PlacesInFlightAreSharedAndComeBack) {
  config::ProfileLimits limits;
  limits.rates.max_in_flight = 1;
  config::Config c = with(limits);
  c.server.upstream_timeout_secs = 1;  // the held call ends with the time limit
  start(c);
  Script held;
  held.never_answer = true;
  remote_.push(held);
  std::thread first([&] { EXPECT_EQ(post(0, "/v1/chat/completions", kChat).status, 502); });
  ASSERT_TRUE(remote_.wait_held(1));
  HttpResult refused = post(1, "/v1/chat/completions", kChat);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("max_in_flight"), std::string::npos) << refused.body;
  first.join();
  remote_.push(answer(3, 4));
  EXPECT_EQ(post(1, "/v1/chat/completions", kChat).status, 200);
}

// A gateway as the program runs: its own process, started from the
// configuration file `config` in `dir`, ended by its id.
class GatewayProcess {
 public:
  GatewayProcess(const TempDir& dir, const std::string& config) {
    std::map<std::string, std::optional<std::string>> env = {{"HOME", dir.path().string()},
                                                             {"XDG_CONFIG_HOME", std::nullopt}, {"NO_COLOR", "1"}};
    for (const char* name : kProxyVariables) env.emplace(name, std::nullopt);
    // No line a request writes: nobody reads the output once it serves.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{CORVANTH_BINARY, "-c", config, "-l", "info,corvanth::server=warn"}, dir.path(), env);
    const std::regex dashboard(R"(Dashboard: http://127\.0\.0\.1:(\d+)/)");
    for (std::size_t lines = 1; lines < 30 && port_ == 0; ++lines) {
      const std::string out = child_->read_lines(lines);
      std::smatch m;
      if (std::regex_search(out, m, dashboard)) port_ = std::stoi(m[1]);
      if (std::count(out.begin(), out.end(), '\n') < static_cast<std::ptrdiff_t>(lines)) break;  // it ended
    }
    if (port_ == 0) throw std::runtime_error("the gateway did not start");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Two gateway processes on one Redis, as replicas behind a load balancer
// run: 64 clients asking three times a model's limit at once across both
// get exactly the limit through. Redis ends and starts again: while it is
// away the gateways serve and say so, and when it is back they count on
// from what it held (what one counted alone meanwhile is not merged). Both
// gateways end without a word and start again: the month's spend is kept.
TEST_F(SharedLimitsTest, TwoGatewayProcessesShareOneRedisThroughRestarts) {
  TempDir dir;
  dir.write("replica.yaml", "server:\n  bind: \"127.0.0.1:0\"\n  upstream_url: \"" + remote_.base() +
                                "/v1\"\nllm:\n  model: local-m\n  endpoint: \"" + refused_base() +
                                "/v1/chat/completions\"\nrouting:\n  fast_local_intents: []\n"
                                "upstreams:\n  - name: primary\n    url: \"" + remote_.base() +
                                "/v1\"\n    api_key: secret\n    models: [m1, m2]\n"
                                "api_key_profiles:\n  - name: team\n    key: k-team\n    chain: [primary]\n"
                                "    limits:\n      budget_tokens: 1000000\n"
                                "      models: {m1: {requests_per_minute: 16}}\n"
                                "state:\n  backend: redis\n  redis_url: \"" + redis_.url() + "\"\n");
  std::unique_ptr<GatewayProcess> gw[2];
  const auto start_both = [&] {
    for (auto& g : gw) g = std::make_unique<GatewayProcess>(dir, "replica.yaml");
  };
  const auto stats_of = [&](int replica) {
    auto s = api::read_json(get_body(gw[replica]->base() + "/stats"));
    return s ? std::optional<api::JsonValue>(std::move(*s)) : std::nullopt;
  };
  const auto reachable = [&](int replica) {
    auto s = stats_of(replica);
    const bool* yes = s ? s->find("state")->find("reachable")->get_if<bool>() : nullptr;
    return yes != nullptr && *yes;
  };
  // Until each worker's connection is up (a bounded wait for a condition).
  const auto wait_reachable = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int replica : {0, 1}) {
      while (!reachable(replica) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(reachable(replica));
    }
  };
  const auto spent = [&](int replica) {
    auto s = stats_of(replica);
    const std::uint64_t* n =
        s ? s->find("per_profile")->find("team")->find("budget_spent_tokens")->get_if<std::uint64_t>() : nullptr;
    return n != nullptr ? *n : ~std::uint64_t{0};
  };
  const auto ask = [&](int replica, std::string_view model) {
    return http_call(json_post(gw[replica]->base() + "/v1/chat/completions",
                               R"({"model":")" + std::string(model) +
                                   R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
                               {"Authorization: Bearer k-team"}));
  };
  start_both();
  wait_reachable();

  for (int i = 0; i < 16; ++i) remote_.push(answer(3, 4));
  const Burst b = burst(64, 48, [&](int c) { return ask(c % 2, "m1"); });
  EXPECT_EQ(b.ok, 16);
  EXPECT_EQ(b.limited, 32);
  EXPECT_EQ(b.other, 0);
  EXPECT_EQ(remote_.requests().size(), 16u);
  EXPECT_EQ(spent(0), 16u * 7);
  EXPECT_EQ(spent(1), 16u * 7);

  // Redis ends: served and counted in the process alone, and said.
  redis_.stop();
  remote_.push(answer(3, 4));
  EXPECT_EQ(ask(0, "m2").status, 200);
  {
    auto s = stats_of(0);
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s->find("state")->find("reachable")->get_if<bool>());
    EXPECT_GE(*s->find("state")->find("unavailable_requests")->get_if<std::uint64_t>(), 1u);
  }
  EXPECT_NE(get_body(gw[0]->base() + "/metrics").find("corvanth_shared_state_up 0\n"), std::string::npos);

  // Back with what it held: the shared count goes on from it on both.
  redis_.start();
  wait_reachable();
  EXPECT_EQ(spent(0), 16u * 7);
  EXPECT_EQ(ask(1, "m1").status, 429);  // the model's rate is still spent
  remote_.push(answer(3, 4));
  EXPECT_EQ(ask(1, "m2").status, 200);
  EXPECT_EQ(spent(0), 17u * 7);

  // Both gateways killed and started again: the month's spend is Redis's.
  for (auto& g : gw) g.reset();
  start_both();
  wait_reachable();
  EXPECT_EQ(spent(0), 17u * 7);
  EXPECT_EQ(spent(1), 17u * 7);
  EXPECT_EQ(ask(0, "m1").status, 429);
}

// A replica that dies holding a place in flight and a reservation leaves
// them held no longer than its lease (the request's time limit and 5 s):
// then the other replica gets them back.
TEST_F(SharedLimitsTest, ADeadReplicasLeaseRunsOut) {
  TempDir dir;
  dir.write("replica.yaml", "server:\n  bind: \"127.0.0.1:0\"\n  upstream_timeout_secs: 1\n  upstream_url: \"" +
                                remote_.base() + "/v1\"\nllm:\n  model: local-m\n  endpoint: \"" + refused_base() +
                                "/v1/chat/completions\"\nrouting:\n  fast_local_intents: []\n"
                                "upstreams:\n  - name: primary\n    url: \"" + remote_.base() +
                                "/v1\"\n    api_key: secret\n    models: [m1]\n"
                                "api_key_profiles:\n  - name: team\n    key: k-team\n    chain: [primary]\n"
                                "    limits: {max_in_flight: 1, budget_tokens: 100, max_reserved_tokens: 60}\n"
                                "state:\n  backend: redis\n  redis_url: \"" + redis_.url() + "\"\n");
  auto dying = std::make_unique<GatewayProcess>(dir, "replica.yaml");
  GatewayProcess other(dir, "replica.yaml");
  const auto ask = [&](const GatewayProcess& g) {
    return http_call(json_post(g.base() + "/v1/chat/completions", std::string(kChat), {"Authorization: Bearer k-team"}));
  };
  Script held;
  held.never_answer = true;
  remote_.push(held);
  std::thread first([&] { (void)ask(*dying); });
  ASSERT_TRUE(remote_.wait_held(1));
  dying.reset();  // killed with its request in flight
  first.join();
  EXPECT_EQ(ask(other).status, 429);
  // Back within the lease (6 s here); a bounded wait for it.
  remote_.push(answer(3, 4));
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && (status = ask(other).status) == 429) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
  // The dead request's reservation was given back with its lease, and this
  // one's settled: nothing is still reserved.
  auto s = api::read_json(get_body(other.base() + "/stats"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->find("per_profile")->find("team")->find("limits")->find("budget_tokens")->find("reserved")->get_if<std::uint64_t>(), 0u);
}

// Leases that run out one after another are each given back: the check
// that finds the first one ended looks at all of them, gives back the ended
// and keeps the next end, so the later one is found ended in its turn.
// A model's place is given back too when the check that finds its lease
// ended is for another model. Limiters with short leases stand for
// replicas that die: closed first, so that what they held is never settled.
TEST_F(SharedLimitsTest, LeasesRunningOutOneAfterAnotherAreEachGivenBack) {
  auto started = http::IoPool::start(1);
  ASSERT_TRUE(started);
  http::IoPool& pool = *started.value();
  const config::StateConfig state{"redis", redis_.url(), "open"};
  const auto limiter = [&](std::chrono::milliseconds lease) {
    auto l = server::SharedLimiter::create(state, lease);
    l->start(pool);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!l->status().reachable() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(l->status().reachable());
    return l;
  };
  config::ProfileLimits limits;
  limits.rates.max_in_flight = 2;
  const server::LimitAsk ask{"team", "m1", 10, 0};
  const auto acquire = [&](server::SharedLimiter& l, const config::ProfileLimits& with) {
    return boost::asio::co_spawn(pool.context(0), l.acquire(with, ask), boost::asio::use_future).get();
  };
  auto first = limiter(std::chrono::milliseconds(100));
  auto second = limiter(std::chrono::milliseconds(600));
  auto a = acquire(*first, limits);
  auto b = acquire(*second, limits);
  ASSERT_TRUE(a && *a && b && *b);
  first->close();
  second->close();
  a.reset();
  b.reset();

  // Alone in flight once both have run out (a bounded wait).
  limits.rates.max_in_flight = 1;
  auto survivor = limiter(std::chrono::seconds(30));
  bool passed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!passed && std::chrono::steady_clock::now() < deadline) {
    auto r = acquire(*survivor, limits);
    ASSERT_TRUE(r);
    passed = r->has_value();
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(passed);

  // A model's place held by a dead lease comes back even when the check
  // that finds it ended is for another model.
  config::ProfileLimits by_model;
  by_model.models = {{"m1", config::RateLimits{std::nullopt, std::nullopt, 1}}};
  auto dying = limiter(std::chrono::milliseconds(100));
  auto held = acquire(*dying, by_model);
  ASSERT_TRUE(held && *held);
  dying->close();
  held.reset();
  const server::LimitAsk other{"team", "m2", 10, 0};
  bool swept = false;
  const auto sweep_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!swept && std::chrono::steady_clock::now() < sweep_deadline) {
    // Until the check past the lease's end: reported by the model's place.
    auto r = boost::asio::co_spawn(pool.context(0), survivor->acquire(by_model, other), boost::asio::use_future).get();
    ASSERT_TRUE(r && *r);
    auto m1 = acquire(*survivor, by_model);
    ASSERT_TRUE(m1);
    swept = m1->has_value();
    if (!swept) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(swept);
  survivor->close();
}

}  // namespace
}  // namespace corvanth::testing
