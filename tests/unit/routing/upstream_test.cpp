/*
 * Checks how a request's credential is read, which profile and upstream it leads to, what is sent
 * there as authorization, and how errors are shown to the client. two_profiles() supplies the
 * shared configuration: the Authorization value gives a bearer token, the token names a profile,
 * and the profile's chain limits the choice of upstreams. The last tests fix the text and status
 * of each error kind and the abilities of each upstream kind.
 */
#include "routing/upstream.hpp"

#include "routing/upstream_kind.hpp"

#include <gtest/gtest.h>

namespace corvanth::routing {
namespace {

TEST(ClientAuthorization, FirstHeaderWithVisibleBytes) {
  std::vector<HeaderView> h = {{"Accept", "x"}, {"AUTHORIZATION", "Bearer a"}, {"authorization", "Bearer b"}};
  EXPECT_EQ(client_authorization(h), "Bearer a");
  // The first Authorization header decides. Its bytes outside ASCII make the result empty, and the
  // good second header is not tried in its place.
  std::vector<HeaderView> bad = {{"authorization", "Bearer \xc3\xa9"}, {"authorization", "Bearer b"}};
  EXPECT_EQ(client_authorization(bad), std::nullopt);
  std::vector<HeaderView> tab = {{"Authorization", "Bearer\ta"}};
  EXPECT_EQ(client_authorization(tab), "Bearer\ta");
  std::vector<HeaderView> empty = {{"authorization", ""}};
  // A header that is present but empty gives an empty value, which differs from having no header.
  EXPECT_EQ(client_authorization(empty), "");
  EXPECT_EQ(client_authorization({}), std::nullopt);
}

// The prefix is "Bearer" and exactly one blank, in this letter case. A second blank belongs to the
// token, and "Bearer " alone gives an empty token instead of none.
TEST(BearerToken, ExactPrefix) {
  struct Case {
    std::optional<std::string_view> in, want;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"}, {"Bearer ", ""},          {"Bearer  abc", " abc"},
      {"bearer abc", std::nullopt}, {"Basic abc", std::nullopt}, {"Bearer", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bearer_token(c.in), c.want);
}

// The oddities are deliberate inputs: alice and carol share a key, bob's chain names an upstream
// that does not exist, dave's key is empty, and the address of "b" ends in a slash. Tests that
// change an upstream work on their own copy.
config::Config two_profiles() {
  config::Config c;
  c.server.upstream_url = "https://default.test/v1";
  c.upstreams = {
      {"a", "http://a.test/v1", "key-a", "ua-a", {"m-a"}},
      {"b", "http://b.test/v1/", std::nullopt, std::nullopt, {"m-b"}},
      {"c", "http://c.test/v1", std::nullopt, std::nullopt, {"m-c"}},
  };
  c.api_key_profiles = {
      {"alice", "k1", {"a", "b"}},
      {"bob", "k2", {"nowhere"}},
      {"carol", "k1", {"c"}},
      {"dave", "", {"b", "b"}},
  };
  return c;
}

TEST(Authenticate, ProfilesAndFailures) {
  config::Config open;
  // The result is nested: the outer value says that the request is let in, the inner one names the
  // profile. Without profiles any credential, or none, is let in with no name.
  EXPECT_EQ(*authenticate(open, std::nullopt), std::nullopt);
  EXPECT_EQ(*authenticate(open, "anything"), std::nullopt);

  config::Config c = two_profiles();
  EXPECT_EQ(*authenticate(c, "k1"), "alice");  // first of two profiles with the key
  EXPECT_EQ(*authenticate(c, "k2"), "bob");
  // An empty credential matches nothing, not even a profile whose key is
  // empty (the loader refuses such a profile).
  for (auto token : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}, std::optional<std::string_view>{"K1"},
                     std::optional<std::string_view>{" k1"}, std::optional<std::string_view>{"k1x"}}) {
    // No token, an empty one, another letter case, a leading blank and an extra letter fail alike,
    // with the same status and body, so the client is not told what was wrong.
    auto r = authenticate(c, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(status_of(r.error()), 401);
    EXPECT_EQ(error_body(r.error()),
              R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
  }
}

// A token that matches a profile confines the choice to its chain: first a member that lists the
// model, else the first member. With k1, "m-c" goes to "a" although "c" lists it, because "c" is
// not in alice's chain. If no name in the chain exists, the default is used, even for a model that
// some upstream lists. Without a matching token the upstreams are searched by model, then the
// default is taken.
TEST(ResolveUpstream, ProfileChainThenModelThenDefault) {
  config::Config c = two_profiles();
  struct Case {
    std::string_view name;
    std::string_view model;
    std::optional<std::string_view> token;
    std::string_view want_url;
  };
  const Case cases[] = {
      {"ChainFirstWhenNoneListsModel", "other", "k1", "http://a.test/v1"},
      {"ChainMemberListingModel", "m-b", "k1", "http://b.test/v1/"},
      {"ChainIgnoresUpstreamsOutsideIt", "m-c", "k1", "http://a.test/v1"},
      {"UnknownChainNamesGoDefault", "m-a", "k2", "https://default.test/v1"},
      {"NoTokenByModel", "m-c", std::nullopt, "http://c.test/v1"},
      {"UnknownTokenByModel", "m-b", "nope", "http://b.test/v1/"},
      {"NothingMatches", "zzz", std::nullopt, "https://default.test/v1"},
      {"ModelIsCaseSensitive", "M-C", std::nullopt, "https://default.test/v1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(resolve_upstream(c, k.model, k.token).url, k.want_url);
  }
  UpstreamTarget a = resolve_upstream(c, "m-a", std::nullopt);
  // The target carries the upstream's api and name along with its key and user agent; an upstream
  // configured without an api counts as "openai".
  EXPECT_EQ(a, (UpstreamTarget{"http://a.test/v1", "key-a", "ua-a", "openai", "a"}));
  // Falling back to the default takes nothing over from "a", neither its key nor its user agent,
  // though "a" lists the model.
  EXPECT_EQ(resolve_upstream(c, "m-a", "k2"), (UpstreamTarget{"https://default.test/v1", {}, {}}));
}

TEST(ResolveUpstream, APreferredApiComesBeforeTheDefault) {
  config::Config c = two_profiles();
  c.upstreams[2].api = "anthropic";
  EXPECT_EQ(resolve_upstream(c, "m-b", std::nullopt, UpstreamApi::Anthropic).url, "http://b.test/v1/");  // listed first
  // No upstream lists "zzz", so the preferred kind picks "c", the only one speaking it, where the
  // same call without a preference gives the default.
  EXPECT_EQ(resolve_upstream(c, "zzz", std::nullopt, UpstreamApi::Anthropic).api, "anthropic");
  EXPECT_EQ(resolve_upstream(c, "zzz", std::nullopt).url, "https://default.test/v1");
  EXPECT_EQ(resolve_upstream(c, "zzz", "k1", UpstreamApi::Anthropic).url, "http://a.test/v1");  // the chain as always
  // The chain's first upstream that can take the request, when none lists
  // the model; its first when none can.
  const KindSet not_anthropic = KindSet().with(UpstreamApi::OpenAI).with(UpstreamApi::Chat);
  c.upstreams[0].api = "anthropic";
  // "a" now speaks a kind outside the set, so the chain moves on to "b". A model listed by a
  // member outranks this, as the call for "m-a" below shows.
  EXPECT_EQ(resolve_upstream(c, "zzz", "k1", std::nullopt, not_anthropic).url, "http://b.test/v1/");
  EXPECT_EQ(resolve_upstream(c, "zzz", "k1", std::nullopt, KindSet().with(UpstreamApi::Gemini)).url, "http://a.test/v1");
  EXPECT_EQ(resolve_upstream(c, "m-a", "k1", std::nullopt, not_anthropic).url, "http://a.test/v1");  // it lists the model
  c.upstreams[0].api = "openai";
  c.upstreams[2].api = "chat";
  // After the two changes above no upstream speaks the preferred kind any more, so the preference
  // has no effect and the default is used.
  EXPECT_EQ(resolve_upstream(c, "zzz", std::nullopt, UpstreamApi::Anthropic).url, "https://default.test/v1");
}

// A configured key replaces whatever the client sent and is given the "Bearer " prefix. Without
// one the client's header goes on unchanged with its own scheme, so "Basic xyz" stays as it is.
// The source is returned beside the value, so the cases can be told apart by name.
TEST(UpstreamAuth, KeyThenPassthroughThenNone) {
  UpstreamTarget keyed{"u", "secret", std::nullopt};
  UpstreamTarget plain{"u", std::nullopt, std::nullopt};
  EXPECT_EQ(upstream_auth(keyed, "Bearer client"),
            (UpstreamAuth{"Bearer secret", AuthSource::UpstreamConfig}));
  EXPECT_EQ(upstream_auth(plain, "Basic xyz"), (UpstreamAuth{"Basic xyz", AuthSource::ClientPassthrough}));
  EXPECT_EQ(upstream_auth(plain, std::nullopt), (UpstreamAuth{std::nullopt, AuthSource::None}));
  EXPECT_EQ(auth_source_name(AuthSource::UpstreamConfig), "upstream-config");
  EXPECT_EQ(auth_source_name(AuthSource::ClientPassthrough), "client-passthrough");
  EXPECT_EQ(auth_source_name(AuthSource::None), "none");
}

// The path is appended without looking at the end of the address: a trailing slash in the
// configuration gives a double slash in the result.
TEST(ChatCompletionsUrl, AppendsAsText) {
  EXPECT_EQ(chat_completions_url({"http://b.test/v1/", {}, {}}), "http://b.test/v1//chat/completions");
  EXPECT_EQ(chat_completions_url({"http://a.test/v1", {}, {}}), "http://a.test/v1/chat/completions");
}

// Each kind has a fixed status, a code for programs and a prefix for the text. Clients can see
// these values, so changing a row changes what they receive.
TEST(ProxyErrorForms, StatusCodeAndText) {
  struct Case {
    ProxyError::Kind kind;
    int status;
    std::string_view code, text;
  };
  using K = ProxyError::Kind;
  const Case cases[] = {
      {K::Json, 400, "JSON_ERROR", "JSON error: m"},
      {K::Llm, 502, "LLM_ERROR", "LLM inference error: m"},
      {K::Intent, 500, "INTENT_ERROR", "Intent classification error: m"},
      {K::Image, 422, "IMAGE_ERROR", "Image processing error: m"},
      {K::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: m"},
      {K::InvalidRequest, 400, "INVALID_REQUEST", "Invalid request: m"},
      {K::Upstream, 502, "UPSTREAM_ERROR", "Upstream error: m"},
      {K::Unauthorized, 401, "UNAUTHORIZED", "Unauthorized: m"},
      {K::Routing, 500, "ROUTING_ERROR", "Routing error: m"},
      {K::ToolExecution, 500, "TOOL_EXECUTION_ERROR", "Tool execution error: m"},
      {K::LoopDetected, 508, "LOOP_DETECTED", "Loop detected: m"},
  };
  for (const Case& c : cases) {
    ProxyError e = ProxyError::message(c.kind, "m");
    EXPECT_EQ(status_of(e), c.status);
    EXPECT_EQ(code_of(e), c.code);
    EXPECT_EQ(to_text(e), c.text);
  }
  // A configuration error wraps another error, and the text shows both layers: "Configuration
  // error: " from the outer, "Invalid configuration: " from the inner, then the message. The debug
  // form nests the names of the kinds in the same way.
  ProxyError cfg = ProxyError::config(config::ConfigError::validation("Invalid bind address: x"));
  EXPECT_EQ(status_of(cfg), 500);
  EXPECT_EQ(code_of(cfg), "CONFIG_ERROR");
  EXPECT_EQ(to_text(cfg), "Configuration error: Invalid configuration: Invalid bind address: x");
  EXPECT_EQ(cfg.debug(), R"(Config(Validation("Invalid bind address: x")))");
  // The second member is the list of causes. The text gives only the first message and leaves
  // "refused" out.
  ProxyError http = ProxyError::http({"connect failed", {"refused"}});
  EXPECT_EQ(status_of(http), 502);
  EXPECT_EQ(code_of(http), "HTTP_ERROR");
  EXPECT_EQ(to_text(http), "HTTP request error: connect failed");
  // On Linux, errno 98 is EADDRINUSE, and the expected message is the system's own wording for it.
  ProxyError io = ProxyError::io(OsError::from_errno(98));
  EXPECT_EQ(code_of(io), "IO_ERROR");
  EXPECT_EQ(io.debug(), R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
  // The quotes and the line feed in the message come out escaped, so the body stays valid JSON.
  EXPECT_EQ(error_body(ProxyError::upstream("Failed to call upstream: a \"b\"\n")),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: a \"b\"\n"}})");
}

// What each kind of upstream can take. Every name the configuration accepts
// has its row, found by its name.
TEST(UpstreamKinds, OneRowPerKind) {
  struct Case {
    UpstreamApi api;
    std::string_view name;
    bool chat, responses, custom, passthrough;
    std::string_view key_header;
  };
  const Case cases[] = {
      {UpstreamApi::OpenAI, "openai", true, true, true, true, "authorization"},
      {UpstreamApi::Chat, "chat", true, true, false, false, "authorization"},
      {UpstreamApi::Anthropic, "anthropic", true, false, false, true, "x-api-key"},
      {UpstreamApi::Gemini, "gemini", false, false, false, true, "x-goog-api-key"},
  };
  // Ties this table to the names the configuration accepts: a new name without a row here fails at
  // once.
  ASSERT_EQ(std::size(cases), config::kUpstreamApis.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpstreamKind* k = find_upstream_kind(c.name);
    ASSERT_NE(k, nullptr);
    // Addresses are compared, so looking a kind up by name and by enum value must lead to the very
    // same row, not to an equal copy.
    EXPECT_EQ(k, &upstream_kind(c.api));
    EXPECT_EQ(k->chat_completions, c.chat);
    EXPECT_EQ(k->responses, c.responses);
    EXPECT_EQ(k->custom_tools, c.custom);
    EXPECT_EQ(k->passthrough, c.passthrough);
    EXPECT_EQ(k->key_header, c.key_header);
  }
  for (std::string_view name : config::kUpstreamApis) EXPECT_NE(find_upstream_kind(name), nullptr) << name;
  // Names are matched with their letter case.
  EXPECT_EQ(find_upstream_kind("Anthropic"), nullptr);
  // A configured upstream's target carries its kind.
  config::Config c;
  c.upstreams = {{"g", "http://g.test", std::nullopt, std::nullopt, {"gm"}, "gemini"}};
  EXPECT_EQ(resolve_upstream(c, "gm", std::nullopt).kind, UpstreamApi::Gemini);
  // No upstream lists "other", so this is the default target, whose kind is OpenAI.
  EXPECT_EQ(resolve_upstream(c, "other", std::nullopt).kind, UpstreamApi::OpenAI);
}

}  // namespace
}  // namespace corvanth::routing
