#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>

#include "common/log.hpp"
#include "config/config.hpp"

namespace corvanth::config {
namespace {

Config load_ok(std::string_view text) {
  auto r = Config::from_text(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : Config{};
}

struct Accepted {
  std::string_view name;
  std::string_view doc;
  std::function<void(const Config&)> check;
};

TEST(ConfigLoad, AcceptedDocuments) {
  const Accepted cases[] = {
      {"EmptyMapping", "{}", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"EmptyText", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"OnlyComments", "# nothing here\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"Defaults", "{}",
       [](const Config& c) {
         EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
         EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
         EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
         EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
         EXPECT_EQ(c.llm.max_context, 8192u);
         EXPECT_EQ(c.llm.temperature, 0.1f);
         EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
         EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
         EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});
         EXPECT_FALSE(c.logging.file.has_value());
         EXPECT_TRUE(c.upstreams.empty());
         EXPECT_TRUE(c.api_key_profiles.empty());
       }},
      {"ToolSectionWithoutListHasEmptyList", "tool_execution:\n  enabled: false\n",
       [](const Config& c) {
         EXPECT_FALSE(c.tool_execution.enabled);
         EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
         EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
       }},
      {"EmptyRoutingIsDefault", "routing: {}\n",
       [](const Config& c) { EXPECT_EQ(c.routing, RoutingConfig{}); }},
      {"IntegerThreshold", "routing:\n  confidence_threshold: 1\n",
       [](const Config& c) { EXPECT_EQ(c.routing.confidence_threshold, 1.0f); }},
      {"ThresholdZero", "routing: {confidence_threshold: 0.0}",
       [](const Config& c) { EXPECT_EQ(c.routing.confidence_threshold, 0.0f); }},
      {"NanThresholdPasses", "routing:\n  confidence_threshold: .nan\n",
       [](const Config& c) { EXPECT_TRUE(std::isnan(c.routing.confidence_threshold)); }},
      {"FloatForms", "llm: {temperature: -.5, top_p: 1e-1, repeat_penalty: +2.}",
       [](const Config& c) {
         EXPECT_EQ(c.llm.temperature, -0.5f);
         EXPECT_EQ(c.llm.top_p, 0.1f);
         EXPECT_EQ(c.llm.repeat_penalty, 2.0f);
       }},
      {"IntegerForms", "llm: {max_context: 0x10, top_k: 0o17, timeout_secs: 18446744073709551615}",
       [](const Config& c) {
         EXPECT_EQ(c.llm.max_context, 16u);
         EXPECT_EQ(c.llm.top_k, 15u);
         EXPECT_EQ(c.llm.timeout_secs, 18446744073709551615u);
       }},
      {"QualityBounds", "image_pipeline: {jpeg_quality: 100, max_dimension: 1}",
       [](const Config& c) { EXPECT_EQ(c.image_pipeline.jpeg_quality, 100); }},
      {"ScalarsAsText", "llm:\n  model: 7\nserver:\n  bind: '1.2.3.4:5'\nlogging: {level: true}\n",
       [](const Config& c) {
         EXPECT_EQ(c.llm.model, "7");
         EXPECT_EQ(c.server.bind, "1.2.3.4:5");
         EXPECT_EQ(c.logging.level, "true");
       }},
      {"NullAndAbsentOptionalsAreUnset",
       "upstreams:\n  - {name: a, url: 'http://a', api_key: null, user_agent: ~}\n"
       "  - {name: b, url: 'http://b', api_key: k, user_agent: ua/1}\n",
       [](const Config& c) {
         ASSERT_EQ(c.upstreams.size(), 2u);
         EXPECT_FALSE(c.upstreams[0].api_key);
         EXPECT_FALSE(c.upstreams[0].user_agent);
         EXPECT_EQ(c.upstreams[1].api_key, "k");
         EXPECT_EQ(c.upstreams[1].user_agent, "ua/1");
         EXPECT_TRUE(c.upstreams[1].models.empty());
         EXPECT_EQ(c.upstreams[1].api, "openai");
       }},
      {"UpstreamApis",
       "upstreams:\n  - {name: a, url: u, api: anthropic}\n  - {name: b, url: v, api: chat}\n",
       [](const Config& c) {
         EXPECT_EQ(c.upstreams[0].api, "anthropic");
         EXPECT_EQ(c.upstreams[1].api, "chat");
       }},
      {"UnknownKeysIgnoredEverywhere",
       "colour: blue\nserver: {port: 9, bind: '0.0.0.0:1'}\n"
       "upstreams:\n  - {name: a, url: u, extra: {deep: [1, 2]}}\n",
       [](const Config& c) {
         EXPECT_EQ(c.server.bind, "0.0.0.0:1");
         EXPECT_EQ(c.upstreams[0].name, "a");
       }},
      {"ModelsDifferingInCase",
       "upstreams:\n  - {name: a, url: u, models: [Big]}\n  - {name: b, url: v, models: [big]}\n",
       [](const Config& c) { EXPECT_EQ(c.upstreams.size(), 2u); }},
      {"ProfilesNamingNoUpstream",
       "api_key_profiles:\n  - name: alice\n    key: secret\n    chain: [nowhere, else]\n",
       [](const Config& c) {
         ASSERT_EQ(c.api_key_profiles.size(), 1u);
         EXPECT_EQ(c.api_key_profiles[0].chain, (Strings{"nowhere", "else"}));
       }},
      {"LogFile", "logging: {file: logs/gateway.log}",
       [](const Config& c) { EXPECT_EQ(c.logging.file, "logs/gateway.log"); }},
      {"AliasesAreFollowed", "x: &m [SHELL]\nrouting: {fast_local_intents: *m}\n",
       [](const Config& c) { EXPECT_EQ(c.routing.fast_local_intents, Strings{"SHELL"}); }},
      {"BlanksAreNotEmpty", "server: {bind: ' '}",
       [](const Config& c) { EXPECT_EQ(c.server.bind, " "); }},
      {"ProfileLimits",
       "api_key_profiles:\n  - name: p\n    key: k\n    chain: []\n    limits:\n"
       "      requests_per_minute: 60\n      tokens_per_minute: 100000\n      max_in_flight: 4\n"
       "      budget_usd: 25.5\n      budget_period: week\n      max_reserved_tokens: 8000\n"
       "      models:\n        big: {requests_per_minute: 5}\n        small: {max_in_flight: 1}\n",
       [](const Config& c) {
         ASSERT_TRUE(c.api_key_profiles[0].limits);
         const ProfileLimits& l = *c.api_key_profiles[0].limits;
         EXPECT_EQ(l.rates, (RateLimits{60, 100000, 4}));
         EXPECT_EQ(l.budget_usd, 25.5);
         EXPECT_EQ(l.budget_tokens, std::nullopt);
         EXPECT_EQ(l.budget_period, "week");
         EXPECT_EQ(l.max_reserved_tokens, 8000u);
         ASSERT_EQ(l.models.size(), 2u);
         EXPECT_EQ(l.models[0], (std::pair<std::string, RateLimits>{"big", {5, std::nullopt, std::nullopt}}));
         EXPECT_EQ(l.models[1], (std::pair<std::string, RateLimits>{"small", {std::nullopt, std::nullopt, 1}}));
       }},
      {"LimitsDefaults", "api_key_profiles:\n  - {name: p, key: k, chain: [], limits: {budget_tokens: 1000}}\n",
       [](const Config& c) {
         ASSERT_TRUE(c.api_key_profiles[0].limits);
         EXPECT_EQ(c.api_key_profiles[0].limits->budget_period, "month");
         EXPECT_EQ(c.api_key_profiles[0].limits->max_reserved_tokens, 32768u);
         EXPECT_EQ(c.api_key_profiles[0].limits->rates, RateLimits{});
       }},
      {"StateInRedis", "state: {backend: redis, redis_url: \"redis://:pw@10.0.0.5:6380/2\", on_unavailable: closed}\n",
       [](const Config& c) {
         EXPECT_EQ(c.state, (StateConfig{"redis", "redis://:pw@10.0.0.5:6380/2", "closed"}));
       }},
      {"StateDefaults", "state: {}\n", [](const Config& c) { EXPECT_EQ(c.state, StateConfig{}); }},
      {"PoolsAndFallbacks",
       "server: {max_attempts: 5, default_cooldown_secs: 12}\n"
       "upstreams:\n  - {name: a, url: u, api_keys: [k1, k2], fallback: [b, gone]}\n  - {name: b, url: v, api_key: kb}\n",
       [](const Config& c) {
         EXPECT_EQ(c.server.max_attempts, 5u);
         EXPECT_EQ(c.server.default_cooldown_secs, 12u);
         EXPECT_EQ(c.upstreams[0].api_keys, (Strings{"k1", "k2"}));
         EXPECT_EQ(c.upstreams[0].api_key, std::nullopt);
         EXPECT_EQ(c.upstreams[0].fallback, (Strings{"b", "gone"}));
         EXPECT_TRUE(c.upstreams[1].fallback.empty());
         EXPECT_EQ(c.notes.lines,
                   (std::vector<std::string>{"upstreams[0].fallback names \"gone\", which is not an upstream; it is skipped"}));
       }},
      {"PoolDefaults", "server: {}\n", [](const Config& c) {
         EXPECT_EQ(c.server.max_attempts, 3u);
         EXPECT_EQ(c.server.default_cooldown_secs, 30u);
       }},
      {"PricesInTheirOrder",
       "prices:\n  \"gpt-4.1\": {input: 2, cache_read: 0.5, output: 8}\n  claude-*: {input: 3, cache_write: 3.75, output: 15}\n",
       [](const Config& c) {
         ASSERT_EQ(c.prices.size(), 2u);
         EXPECT_EQ(c.prices[0], (PriceEntry{"gpt-4.1", {2, 0.5, std::nullopt, 8}}));
         EXPECT_EQ(c.prices[1], (PriceEntry{"claude-*", {3, std::nullopt, 3.75, 15}}));
         EXPECT_TRUE(c.notes.lines.empty());
       }},
  };
  for (const Accepted& a : cases) {
    SCOPED_TRACE(a.name);
    a.check(load_ok(a.doc));
  }
}

TEST(ConfigLoad, ShippedDefaultFileIsTheDefaultConfig) {
  auto r = Config::from_file(std::filesystem::path(CORVANTH_SOURCE_DIR) / "config/default.yaml");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Config{});
  // Its comment on upstreams names every api an upstream may speak.
  std::ifstream in(std::filesystem::path(CORVANTH_SOURCE_DIR) / "config/default.yaml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string upstreams = text.substr(0, text.find("\nupstreams:"));
  const std::string comment = upstreams.substr(upstreams.rfind("\n\n"));
  for (const std::string_view api : kUpstreamApis) {
    std::string quoted(1, '"');
    quoted.append(api).push_back('"');
    EXPECT_NE(comment.find(quoted), std::string::npos) << api;
  }
}

struct Refused {
  std::string_view name;
  std::string_view doc;
  ConfigError::Kind kind;
  std::string_view text;  // ConfigError::text(); a trailing '*' matches any rest
};

using K = ConfigError::Kind;

void expect_refused(const Refused& c) {
  SCOPED_TRACE(c.name);
  auto r = Config::from_text(c.doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), c.kind);
  std::string got = r.error().text();
  if (!c.text.empty() && c.text.back() == '*') {
    EXPECT_EQ(got.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << got;
  } else {
    EXPECT_EQ(got, c.text);
  }
}

TEST(ConfigLoad, ParseErrors) {
  const Refused cases[] = {
      {"QualityTooLargeForU8", "image_pipeline:\n  jpeg_quality: 300\n", K::Parse,
       "Failed to parse configuration: image_pipeline.jpeg_quality: invalid value: integer "
       "`300`, expected u8 at line 2 column 17"},
      {"NegativeTopK", "llm:\n  top_k: -1\n", K::Parse,
       "Failed to parse configuration: llm.top_k: invalid value: integer `-1`, expected u32 at "
       "line 2 column 10"},
      {"BeyondU64", "llm: {max_context: 18446744073709551616}", K::Parse,
       "Failed to parse configuration: llm.max_context: invalid value: integer "
       "`18446744073709551616`, expected u64 at line 1 column 20"},
      {"FractionForInteger", "llm: {max_context: 1.5}", K::Parse,
       "Failed to parse configuration: llm.max_context: invalid type: floating point `1.5`, "
       "expected u64 at line 1 column 20"},
      {"QuotedNumberIsText", "server:\n  upstream_timeout_secs: \"120\"\n", K::Parse,
       "Failed to parse configuration: server.upstream_timeout_secs: invalid type: string "
       "\"120\", expected u64 at line 2 column 26"},
      {"QuotedFloatIsText", "routing: {confidence_threshold: '0.5'}", K::Parse,
       "Failed to parse configuration: routing.confidence_threshold: invalid type: string "
       "\"0.5\", expected f32 at line 1 column 33"},
      {"YesIsNotABoolean", "server: {sanitize_tools: yes}", K::Parse,
       "Failed to parse configuration: server.sanitize_tools: invalid type: string \"yes\", "
       "expected a boolean at line 1 column 26"},
      {"QuotedTrueIsNotABoolean", "cache: {enabled: 'true'}", K::Parse,
       "Failed to parse configuration: cache.enabled: invalid type: string \"true\", expected a "
       "boolean at line 1 column 18"},
      {"SequenceForText", "server: {bind: [a]}", K::Parse,
       "Failed to parse configuration: server.bind: invalid type: sequence, expected a string at "
       "line 1 column 16"},
      {"NullForText", "llm: {model: null}", K::Parse,
       "Failed to parse configuration: llm.model: invalid type: unit value, expected a string at "
       "line 1 column 14"},
      {"MapForList", "routing: {fast_local_intents: {a: 1}}", K::Parse,
       "Failed to parse configuration: routing.fast_local_intents: invalid type: map, expected a "
       "sequence at line 1 column 31"},
      {"NumberInTextList", "routing: {fast_local_intents: [SHELL, [x]]}", K::Parse,
       "Failed to parse configuration: routing.fast_local_intents[1]: invalid type: sequence, "
       "expected a string at line 1 column 39"},
      {"SectionNotAMapping", "server: 5", K::Parse,
       "Failed to parse configuration: server: invalid type: integer `5`, expected struct "
       "ServerConfig at line 1 column 9"},
      {"RootNotAMapping", "- a\n- b\n", K::Parse,
       "Failed to parse configuration: invalid type: sequence, expected struct Config at line 1 "
       "column 1"},
      {"UpstreamWithoutName", "upstreams:\n  - url: http://x\n", K::Parse,
       "Failed to parse configuration: upstreams[0]: missing field `name` at line 2 column 5"},
      {"ProfileWithoutChain", "api_key_profiles:\n  - {name: a, key: b}\n", K::Parse,
       "Failed to parse configuration: api_key_profiles[0]: missing field `chain` at line 2 "
       "column 5"},
      {"DuplicateKnownKey", "server:\n  bind: a\n  bind: b\n", K::Parse,
       "Failed to parse configuration: server: duplicate field `bind` at line 3 column 3"},
      {"DuplicateSection", "llm: {}\nllm: {}\n", K::Parse,
       "Failed to parse configuration: duplicate field `llm` at line 2 column 1"},
      {"DuplicateUnknownKey", "server: {x: 1, x: 2}", K::Parse,
       "Failed to parse configuration: server: duplicate entry with key \"x\" at line 1 column "
       "16"},
      {"DuplicateInIgnoredSubtree", "extra:\n  a: {k: 1, k: 2}\n", K::Parse,
       "Failed to parse configuration: duplicate entry with key \"k\" at line 2 column 13"},
      {"SyntaxError", "server: [\n", K::Parse, "Failed to parse configuration: *"},
      {"TabIndentation", "server:\n\tbind: x\n", K::Parse, "Failed to parse configuration: *"},
      {"UndefinedAlias", "server: *nope\n", K::Parse, "Failed to parse configuration: *"},
      {"TwoDocuments", "server: {}\n---\nllm: {}\n", K::Parse,
       "Failed to parse configuration: deserializing from YAML containing more than one "
       "document is not supported at line 2 column 1"},
      {"SelfReferencingAlias", "extra: &a [*a]\n", K::Parse, "Failed to parse configuration: *"},
      {"PriceWithoutOutput", "prices:\n  m: {input: 1}\n", K::Parse,
       "Failed to parse configuration: prices.m: missing field `output` at line 2 column 6"},
      {"PriceAsText", "prices:\n  m: {input: '1', output: 2}\n", K::Parse,
       "Failed to parse configuration: prices.m.input: invalid type: string \"1\", expected f64 at line 2 column 14"},
      {"PricesAsAList", "prices: [m]\n", K::Parse,
       "Failed to parse configuration: prices: invalid type: sequence, expected a map at line 1 column 9"},
      {"ModelPricedTwice", "prices:\n  m: {input: 1, output: 2}\n  m: {input: 1, output: 3}\n", K::Parse,
       "Failed to parse configuration: prices: duplicate entry with key \"m\" at line 3 column 3"},
      {"UnknownBudgetPeriod", "api_key_profiles:\n  - {name: p, key: k, chain: [], limits: {budget_period: year}}\n",
       K::Parse,
       "Failed to parse configuration: api_key_profiles[0].limits.budget_period: unknown variant `year`, expected one "
       "of `day`, `week`, `month` at line 2 column 58"},
      {"NegativeRate", "api_key_profiles:\n  - {name: p, key: k, chain: [], limits: {requests_per_minute: -1}}\n",
       K::Parse, "Failed to parse configuration: api_key_profiles[0].limits.requests_per_minute: invalid value: *"},
      {"UnknownApi", "upstreams:\n  - {name: a, url: u, api: Anthropic}\n", K::Parse,
       "Failed to parse configuration: upstreams[0].api: unknown variant `Anthropic`, expected one of `openai`, "
       "`chat`, `anthropic`, `gemini` at line 2 column 28"},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(ConfigLoad, ValidationRulesInOrder) {
  const Refused cases[] = {
      {"EmptyBindFirst", "server: {bind: ''}\nllm: {endpoint: ''}\n", K::Validation,
       "Invalid configuration: server.bind must not be empty"},
      {"EmptyEndpoint", "llm: {endpoint: ''}\nimage_pipeline: {jpeg_quality: 0}\n", K::Validation,
       "Invalid configuration: llm.endpoint must not be empty"},
      {"ThresholdAboveOne", "routing: {confidence_threshold: 1.0001}", K::Validation,
       "Invalid configuration: routing.confidence_threshold must be between 0.0 and 1.0"},
      {"ThresholdBelowZero", "routing: {confidence_threshold: -0.1}", K::Validation,
       "Invalid configuration: routing.confidence_threshold must be between 0.0 and 1.0"},
      {"InfiniteThreshold", "routing: {confidence_threshold: .inf}", K::Validation,
       "Invalid configuration: routing.confidence_threshold must be between 0.0 and 1.0"},
      {"ZeroDimension", "image_pipeline: {max_dimension: 0, jpeg_quality: 0}", K::Validation,
       "Invalid configuration: image_pipeline.max_dimension must be greater than 0"},
      {"QualityZero", "image_pipeline: {jpeg_quality: 0}", K::Validation,
       "Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100"},
      {"Quality101", "image_pipeline: {jpeg_quality: 101}", K::Validation,
       "Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100"},
      {"EmptyUrlNamesTheUpstream", "upstreams:\n  - {name: backup, url: ''}\n", K::Validation,
       "Invalid configuration: upstreams[backup] url must not be empty"},
      {"NegativePrice", "prices:\n  m: {input: -1, output: 2}\n", K::Validation,
       "Invalid configuration: prices[m].input must be a number of dollars from 0"},
      {"PriceNotANumber", "prices:\n  m: {input: 1, output: .nan}\n", K::Validation,
       "Invalid configuration: prices[m].output must be a number of dollars from 0"},
      {"StarInside", "prices:\n  'gpt-*-mini': {input: 1, output: 2}\n", K::Validation,
       "Invalid configuration: prices: 'gpt-*-mini' must be a model's name, or a prefix followed by one '*' at its end"},
      {"ModelInTwoUpstreams",
       "upstreams:\n  - {name: a, url: u, models: [m1, m2]}\n  - {name: b, url: v, models: [m2]}\n",
       K::Validation, "Invalid configuration: upstreams: model 'm2' is mapped to multiple upstreams"},
      {"ModelTwiceInOneUpstream", "upstreams:\n  - {name: a, url: u, models: [m, m]}\n",
       K::Validation, "Invalid configuration: upstreams: model 'm' is mapped to multiple upstreams"},
      {"RepeatedModelBeforeLaterEmptyUrl",
       "upstreams:\n  - {name: a, url: u, models: [m, m]}\n  - {name: b, url: ''}\n",
       K::Validation, "Invalid configuration: upstreams: model 'm' is mapped to multiple upstreams"},
      {"EmptyProfileKey",
       "upstreams:\n  - {name: a, url: u}\napi_key_profiles:\n  - {name: p, key: k, chain: [a]}\n  - {name: q, key: '', chain: [a]}\n",
       K::Validation, "Invalid configuration: api_key_profiles[1].key must not be empty"},
      {"RateOfZero", "api_key_profiles:\n  - {name: p, key: k, chain: [], limits: {max_in_flight: 0}}\n",
       K::Validation, "Invalid configuration: api_key_profiles[0].limits.max_in_flight must be at least 1"},
      {"ModelRateOfZero",
       "api_key_profiles:\n  - {name: p, key: k, chain: [], limits: {models: {m: {tokens_per_minute: 0}}}}\n",
       K::Validation, "Invalid configuration: api_key_profiles[0].limits.models[m].tokens_per_minute must be at least 1"},
      {"TwoBudgets",
       "api_key_profiles:\n  - {name: p, key: k, chain: [], limits: {budget_usd: 1, budget_tokens: 5}}\n",
       K::Validation, "Invalid configuration: api_key_profiles[0].limits sets budget_usd and budget_tokens: one budget, not both"},
      {"NegativeBudget", "api_key_profiles:\n  - {name: p, key: k, chain: [], limits: {budget_usd: -5}}\n",
       K::Validation, "Invalid configuration: api_key_profiles[0].limits.budget_usd must be a number of dollars from 0"},
      {"KeyAndPool", "upstreams:\n  - {name: a, url: u, api_key: k, api_keys: [k1]}\n", K::Validation,
       "Invalid configuration: upstreams[a] sets api_key and api_keys: one key or a pool, not both"},
      {"EmptyPooledKey", "upstreams:\n  - {name: a, url: u, api_keys: [k1, '']}\n", K::Validation,
       "Invalid configuration: upstreams[a].api_keys[1] must not be empty"},
      {"NoAttempts", "server: {max_attempts: 0}\n", K::Validation,
       "Invalid configuration: server.max_attempts must be at least 1"},
      {"RedisWithoutUrl", "state: {backend: redis}\n", K::Validation,
       "Invalid configuration: state.redis_url must be redis://[:password@]host[:port][/db] when state.backend is redis"},
      {"RedisUrlOfAnotherScheme", "state: {backend: redis, redis_url: \"http://:secret@h:6379\"}\n", K::Validation,
       "Invalid configuration: state.redis_url must be redis://[:password@]host[:port][/db] when state.backend is redis"},
      {"EmptyUrlBeforeLaterRepeat",
       "upstreams:\n  - {name: a, url: u, models: [m]}\n  - {name: b, url: '', models: [m]}\n",
       K::Validation, "Invalid configuration: upstreams[b] url must not be empty"},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(ConfigLoad, DebugForms) {
  auto v = Config::from_text("server: {bind: ''}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().debug(), "Validation(\"server.bind must not be empty\")");
  auto p = Config::from_text("llm:\n  top_k: -1\n");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().debug(),
            "Parse(Error(\"llm.top_k: invalid value: integer `-1`, expected u32\", line: 2, "
            "column: 10))");
}

// Documents built to exhaust time, memory or stack end in a Parse error.
TEST(ConfigLoad, HostileDocumentsFailCleanly) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n",
                          c, c, fmt::arg("p", static_cast<char>(c - 1)));
  }
  std::string deep_flow(100000, '[');
  std::string deep_block;
  for (int i = 0; i < 3000; ++i) deep_block += std::string(i, ' ') + "k:\n";
  std::string huge(17u << 20, '#');
  const Refused cases[] = {
      {"BillionLaughs", laughs, K::Parse,
       "Failed to parse configuration: repetition limit exceeded*"},
      {"DeepFlowNesting", deep_flow, K::Parse, "Failed to parse configuration: *"},
      {"DeepBlockNesting", deep_block, K::Parse, "Failed to parse configuration: *"},
      {"Huge", huge, K::Parse, "Failed to parse configuration: document of 17825792 bytes*"},
      {"BinaryNoise", std::string_view("\x01\x02\x00\x03\xfe", 5), K::Parse,
       "Failed to parse configuration: *"},
  };
  for (const Refused& c : cases) expect_refused(c);
}

class CapturingLogger : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void write(log::Level, std::string_view target, std::string_view message) noexcept override {
    lines.push_back(std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> lines;
};

// Discovery works relative to the working directory and the user's home.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("corvanth-discovery-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "xdg");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "work");
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    log::install(&logger_);
  }
  void TearDown() override {
    log::install(nullptr);
    std::filesystem::current_path(old_cwd_);
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(root_);
  }
  void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path root_, old_cwd_;
  CapturingLogger logger_;
};

TEST_F(Discovery, GivenFileWinsAndOthersAreNotRead) {
  write(root_ / "work/mine.yaml", "llm: {model: mine}");
  write(root_ / "work/config/default.yaml", "server: [");
  auto r = Config::load("mine.yaml");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->llm.model, "mine");
  EXPECT_TRUE(logger_.lines.empty());
}

TEST_F(Discovery, BrokenGivenFileIsFinal) {
  write(root_ / "work/mine.yaml", "server: [");
  write(root_ / "work/config/default.yaml", "{}");
  auto r = Config::load("mine.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Parse);
}

TEST_F(Discovery, DirectoryIsFileRead) {
  std::filesystem::create_directories(root_ / "work/dir.yaml");
  write(root_ / "work/config/default.yaml", "{}");
  auto r = Config::load("dir.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to read configuration file: Is a directory (os error 21)");
}

TEST_F(Discovery, DefaultFileThenUserFile) {
  write(root_ / "xdg/corvanth/config.yaml", "llm: {model: user}");
  auto user = Config::load("corvanth.yaml");
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->llm.model, "user");
  ASSERT_EQ(logger_.lines.size(), 1u);
  EXPECT_EQ(logger_.lines[0], "corvanth::config: Using user configuration from: \"" +
                                  (root_ / "xdg/corvanth/config.yaml").string() + "\"");

  write(root_ / "work/config/default.yaml", "llm: {model: default}");
  auto fallback = Config::load("corvanth.yaml");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->llm.model, "default");
  EXPECT_EQ(logger_.lines.back(),
            "corvanth::config: Using default configuration from: \"config/default.yaml\"");
}

TEST_F(Discovery, NothingFoundQuotesTheGivenPath) {
  auto r = Config::load("corvanth.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NotFound);
  EXPECT_EQ(r.error().debug(),
            "NotFound(\"Configuration file not found: \\\"corvanth.yaml\\\". Create one from "
            "config/default.yaml\")");
}

}  // namespace
}  // namespace corvanth::config

namespace corvanth::config {
namespace {

// Keys out of the configuration file: from the environment, or from a
// file's first line (relative: from $CREDENTIALS_DIRECTORY, else beside the
// configuration file); a missing one is a load error naming its key path,
// and no message holds a key.
class Secrets : public Discovery {
 protected:
  void TearDown() override {
    for (const char* v : {"CORVANTH_TEST_UPSTREAM_KEY", "CORVANTH_TEST_PROFILE_KEY", "CORVANTH_TEST_EMPTY", "CREDENTIALS_DIRECTORY"}) {
      ::unsetenv(v);
    }
    Discovery::TearDown();
  }
  Result<Config, ConfigError> load(const std::string& doc) {
    write(root_ / "etc/corvanth.yaml", doc);
    return Config::from_file(root_ / "etc/corvanth.yaml");
  }
};

TEST_F(Secrets, FromTheEnvironmentAndFromFiles) {
  ::setenv("CORVANTH_TEST_UPSTREAM_KEY", "sk-from-env", 1);
  ::setenv("CORVANTH_TEST_PROFILE_KEY", "profile-from-env", 1);
  write(root_ / "etc/keys/openai.key", "sk-from-file\r\nnot this line\n");
  write(root_ / "etc/keys/pool.key", "sk-pool-file");
  write(root_ / "abs/ana.key", "key-for-ana\n");
  auto c = load(
      "upstreams:\n"
      "  - {name: a, url: u, api_key_env: CORVANTH_TEST_UPSTREAM_KEY}\n"
      "  - {name: b, url: v, api_key_file: keys/openai.key}\n"
      "  - {name: c, url: w, api_keys: [sk-plain, {env: CORVANTH_TEST_UPSTREAM_KEY}, {file: keys/pool.key}]}\n"
      "api_key_profiles:\n"
      "  - {name: ana, key_file: \"" + (root_ / "abs/ana.key").string() + "\", chain: []}\n"
      "  - {name: ben, key_env: CORVANTH_TEST_PROFILE_KEY, chain: []}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->upstreams[0].api_key, "sk-from-env");
  EXPECT_EQ(c->upstreams[1].api_key, "sk-from-file");
  EXPECT_EQ(c->upstreams[2].api_keys, (Strings{"sk-plain", "sk-from-env", "sk-pool-file"}));
  EXPECT_EQ(c->api_key_profiles[0].key, "key-for-ana");
  EXPECT_EQ(c->api_key_profiles[1].key, "profile-from-env");

  // systemd's credentials folder, when it gives one, holds relative files.
  write(root_ / "creds/keys/openai.key", "sk-from-credentials\n");
  ::setenv("CREDENTIALS_DIRECTORY", (root_ / "creds").c_str(), 1);
  c = load("upstreams:\n  - {name: b, url: v, api_key_file: keys/openai.key}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->upstreams[0].api_key, "sk-from-credentials");
}

TEST_F(Secrets, AMissingOneIsALoadErrorThatNamesItsKeyPath) {
  ::setenv("CORVANTH_TEST_EMPTY", "", 1);
  ::setenv("CORVANTH_TEST_UPSTREAM_KEY", "sk-secret-value", 1);
  write(root_ / "etc/empty.key", "\nsk-second-line-secret\n");
  struct Case {
    std::string_view name, doc, text;
  };
  const Case cases[] = {
      {"UnsetVariable", "upstreams:\n  - {name: a, url: u, api_key_env: CORVANTH_TEST_NOT_SET}\n",
       "Failed to parse configuration: upstreams[0].api_key_env: the environment variable CORVANTH_TEST_NOT_SET is not set at line 2 column 36"},
      {"EmptyVariable", "api_key_profiles:\n  - {name: p, key_env: CORVANTH_TEST_EMPTY, chain: []}\n",
       "Failed to parse configuration: api_key_profiles[0].key_env: the environment variable CORVANTH_TEST_EMPTY is empty at line 2 column 24"},
      {"NoFile", "upstreams:\n  - {name: a, url: u, api_key_file: missing.key}\n",
       "Failed to parse configuration: upstreams[0].api_key_file: cannot read \"*"},
      {"EmptyFirstLine", "upstreams:\n  - {name: a, url: u, api_keys: [{file: empty.key}]}\n",
       "Failed to parse configuration: upstreams[0].api_keys[0].file: the first line of \"*"},
      {"TwoSources", "upstreams:\n  - {name: a, url: u, api_key: sk-inline-secret, api_key_env: CORVANTH_TEST_UPSTREAM_KEY}\n",
       "Failed to parse configuration: upstreams[0].api_key_env: give one of api_key, api_key_env and api_key_file at line 2 column 63"},
      {"NotARegularFile", "upstreams:\n  - {name: a, url: u, api_key_file: /dev/null}\n",
       "Failed to parse configuration: upstreams[0].api_key_file: cannot read \"/dev/null\": not a regular file at line 2 column 37"},
      {"ProfileWithoutKey", "api_key_profiles:\n  - {name: p, chain: []}\n",
       "Failed to parse configuration: api_key_profiles[0]: missing field `key` at line 2 column 5"},
      {"PoolEntryOfNeither", "upstreams:\n  - {name: a, url: u, api_keys: [{}]}\n",
       "Failed to parse configuration: upstreams[0].api_keys[0]: missing field `env` or `file` at line 2 column 34"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = load(std::string(k.doc));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ConfigError::Kind::Parse);
    const std::string got = c.error().text();
    if (k.text.back() == '*') {
      EXPECT_EQ(got.substr(0, k.text.size() - 1), k.text.substr(0, k.text.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, k.text);
    }
    for (std::string_view secret : {"sk-secret-value", "sk-second-line-secret", "sk-inline-secret"}) {
      EXPECT_EQ(got.find(secret), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace corvanth::config
