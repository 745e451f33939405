/*
 * Matches a caller's token to a key profile, picks the upstream for a model and decides which
 * Authorization value goes out. client_authorization and bearer_token narrow the request's headers
 * to a token; authenticate and resolve_upstream both look it up through profile_index, so they
 * agree on the profile even when two share a key. The resulting target then feeds upstream_auth,
 * lists_model and chat_completions_url. Nothing is kept between calls: the configuration is passed
 * in each time.
 */
#include "routing/upstream.hpp"

#include <algorithm>

#include "common/quoted.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace corvanth::routing {
namespace {

// Equality whose time depends on the lengths only, never on where the two
// texts differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  // The length difference has to count by itself: missing bytes are read as 0 below, so a text and
  // the same text with a zero byte added would otherwise compare equal.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    acc = static_cast<unsigned char>(acc | (x ^ y));
  }
  return (diff | acc) == 0;
}

// Index of the first profile whose key equals the token; every key is
// compared, so the time does not tell which profile matched.
std::optional<std::size_t> profile_index(const config::Config& config, std::string_view token) {
  // An empty credential is no credential, whatever a profile holds.
  if (token.empty()) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < config.api_key_profiles.size(); ++i) {
    const bool equal = constant_time_equal(config.api_key_profiles[i].key, token);
    // Keeps the first match without leaving the loop, so a later profile with the same key is
    // compared but not chosen.
    if (equal && !found) found = i;
  }
  return found;
}

// The model must equal a listed name in full; no prefix or pattern is tried.
bool serves(const config::UpstreamConfig& u, std::string_view model) {
  return std::find(u.models.begin(), u.models.end(), model) != u.models.end();
}

// The kind of a configured upstream (the configuration refuses any other name).
UpstreamApi kind_of(const config::UpstreamConfig& u) {
  const UpstreamKind* kind = find_upstream_kind(u.api);
  return kind != nullptr ? kind->api : UpstreamApi::OpenAI;
}

UpstreamTarget target_of(const config::UpstreamConfig& u) {
  // The target's name is a view, while its url is a copy, so a target must not outlive the
  // configuration it came from.
  return UpstreamTarget{u.url, u.api_key, u.user_agent, u.api, u.name, kind_of(u)};
}

}  // namespace

std::string_view auth_source_name(AuthSource s) {
  switch (s) {
    case AuthSource::UpstreamConfig: return "upstream-config";
    case AuthSource::ClientPassthrough: return "client-passthrough";
    case AuthSource::None: return "none";
  }
  return "none";
}

std::optional<std::string_view> client_authorization(std::span<const HeaderView> headers) {
  for (const HeaderView& h : headers) {
    if (!iequals(h.name, "authorization")) continue;
    // The first authorization header settles the matter: if its value is unfit, later ones are not
    // tried.
    if (!is_visible_ascii(h.value)) return std::nullopt;
    return h.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  static constexpr std::string_view prefix = "Bearer ";
  // The prefix is case-sensitive. "Bearer " with nothing after it yields an empty token, which
  // profile_index then refuses.
  if (!authorization || authorization->substr(0, prefix.size()) != prefix) return std::nullopt;
  return authorization->substr(prefix.size());
}

std::optional<std::string> profile_for_token(const config::Config& config,
                                             std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  auto i = profile_index(config, *token);
  if (!i) return std::nullopt;
  return config.api_key_profiles[*i].name;
}

Result<std::optional<std::string>, ProxyError> authenticate(const config::Config& config,
                                                            std::optional<std::string_view> token) {
  // Without profiles, authentication is off: the call succeeds with an empty name, even for a
  // caller without a token. Otherwise success carries a name.
  if (config.api_key_profiles.empty()) return std::optional<std::string>{};
  auto profile = profile_for_token(config, token);
  if (!profile) return fail(ProxyError::unauthorized());
  return profile;
}

UpstreamTarget resolve_upstream(const config::Config& config, std::string_view model,
                                std::optional<std::string_view> token, std::optional<UpstreamApi> prefer,
                                KindSet can_take) {
  const UpstreamTarget fallback{config.server.upstream_url, std::nullopt, std::nullopt, "openai", "default",
                                UpstreamApi::OpenAI};
  // Once a profile matches, the search stays in its chain: other upstreams and `prefer` are not
  // considered, and a chain without a usable name ends at the fallback.
  if (token) {
    if (auto p = profile_index(config, *token)) {
      const config::ApiKeyProfile& profile = config.api_key_profiles[*p];
      const config::UpstreamConfig* first = nullptr;
      const config::UpstreamConfig* first_able = nullptr;
      for (const std::string& name : profile.chain) {
        auto u = std::find_if(config.upstreams.begin(), config.upstreams.end(),
                              [&](const config::UpstreamConfig& x) { return x.name == name; });
        // A chain name that no upstream carries is skipped.
        if (u == config.upstreams.end()) continue;
        // Listing the model wins at once, without asking `can_take`. The two candidates below are
        // only remembered, as a later chain entry may still list the model. With chain a, b,
        // neither listing it and only b's kind in `can_take`, the result is b.
        if (serves(*u, model)) return target_of(*u);
        if (first == nullptr) first = &*u;
        if (first_able == nullptr && can_take.has(kind_of(*u))) first_able = &*u;
      }
      if (first_able != nullptr) return target_of(*first_able);
      return first != nullptr ? target_of(*first) : fallback;
    }
  }
  // Reached without a token, or with one that matches no profile.
  for (const config::UpstreamConfig& u : config.upstreams) {
    if (serves(u, model)) return target_of(u);
  }
  if (prefer) {
    for (const config::UpstreamConfig& u : config.upstreams) {
      // Chosen by kind alone; this upstream does not list the model, or the loop above would have
      // returned it.
      if (kind_of(u) == *prefer) return target_of(u);
    }
  }
  return fallback;
}

UpstreamAuth upstream_auth(const UpstreamTarget& target,
                           std::optional<std::string_view> client_authorization) {
  // A configured key takes precedence, and the client's own header is then left out of the result.
  if (target.api_key) return UpstreamAuth{"Bearer " + *target.api_key, AuthSource::UpstreamConfig};
  if (client_authorization) {
    // Passed on exactly as received, whatever its scheme, not just "Bearer ".
    return UpstreamAuth{std::string(*client_authorization), AuthSource::ClientPassthrough};
  }
  return UpstreamAuth{std::nullopt, AuthSource::None};
}

UpstreamTarget upstream_target(const config::UpstreamConfig& upstream) { return target_of(upstream); }

bool lists_model(const config::Config& config, const UpstreamTarget& target, std::string_view model) {
  for (const config::UpstreamConfig& u : config.upstreams) {
    // The first upstream with the target's name decides. The fallback target is called "default",
    // so it lists nothing unless a configured upstream has that name.
    if (u.name == target.name) return serves(u, model);
  }
  return false;
}

std::string chat_completions_url(const UpstreamTarget& target) {
  return append_to_path(target.url, "/chat/completions");
}

}  // namespace corvanth::routing
