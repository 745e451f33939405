// routing/upstream.hpp: who the caller is, which remote upstream serves a
// model, and with which credentials. Pure; any thread. Keys and tokens are
// secrets: nothing here logs them or puts them into an error.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/config.hpp"
#include "routing/proxy_error.hpp"
#include "routing/upstream_kind.hpp"

namespace corvanth::routing {

struct HeaderView {
  std::string_view name;
  std::string_view value;
};

struct UpstreamTarget {
  std::string url;  // base URL; "/chat/completions" is appended
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::string api = "openai";  // as UpstreamConfig::api
  // The upstream's name (in the configuration the target came from);
  // "default": server.upstream_url.
  std::string_view name = "default";
  UpstreamApi kind = UpstreamApi::OpenAI;  // the row of `api` in the table of kinds
  bool operator==(const UpstreamTarget&) const = default;
};

enum class AuthSource { UpstreamConfig, ClientPassthrough, None };
std::string_view auth_source_name(AuthSource s);  // "upstream-config", ...

struct UpstreamAuth {
  std::optional<std::string> authorization;  // the header value to send
  AuthSource source = AuthSource::None;
  bool operator==(const UpstreamAuth&) const = default;
};

// The first `authorization` header, if its bytes are all tab or 0x20-0x7E.
std::optional<std::string_view> client_authorization(std::span<const HeaderView> headers);

// What follows "Bearer " (exactly that prefix), possibly empty.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

// Success with the caller's profile name (none when authentication is off),
// or Unauthorized "Invalid or missing API key".
Result<std::optional<std::string>, ProxyError> authenticate(const config::Config& config,
                                                            std::optional<std::string_view> token);

// The first profile whose key equals the token. Compared in constant time.
std::optional<std::string> profile_for_token(const config::Config& config,
                                             std::optional<std::string_view> token);

// The caller's profile chain: the upstream in it that serves the model, else
// its first that can take the request (a kind in `can_take`), else its
// first. Without a profile: the upstream that serves the model, else the
// first upstream of the kind `prefer` (when given), else
// server.upstream_url.
UpstreamTarget resolve_upstream(const config::Config& config, std::string_view model,
                                std::optional<std::string_view> token, std::optional<UpstreamApi> prefer = std::nullopt,
                                KindSet can_take = KindSet::all());

// The target of one configured upstream.
UpstreamTarget upstream_target(const config::UpstreamConfig& upstream);

// Whether the configured upstream `target` names lists `model`.
bool lists_model(const config::Config& config, const UpstreamTarget& target, std::string_view model);

UpstreamAuth upstream_auth(const UpstreamTarget& target,
                           std::optional<std::string_view> client_authorization);

std::string chat_completions_url(const UpstreamTarget& target);

}  // namespace corvanth::routing
