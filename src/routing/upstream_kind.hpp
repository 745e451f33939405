// routing/upstream_kind.hpp: the kinds of upstream API (`upstreams[].api`),
// one row each: what each can take, and the header its key goes in. Every
// decision that depends on what an upstream speaks reads this table; none
// compares the kind's name.
#pragma once
#include <optional>
#include <string_view>

namespace corvanth::routing {

// In the order of config::kUpstreamApis.
enum class UpstreamApi { OpenAI, Chat, Anthropic, Gemini };

struct UpstreamKind {
  UpstreamApi api;
  std::string_view name;  // as the configuration writes it
  // Takes a request written as chat completions (at its base URL +
  // "/chat/completions").
  bool chat_completions;
  // Takes a Responses client's request: natively, or written as chat
  // completions. An Anthropic upstream's chat endpoint is a compatibility
  // layer without the tool shapes Responses clients rely on.
  bool responses;
  // Knows custom (freeform) tools in chat completions; others get them as
  // function tools.
  bool custom_tools;
  // Takes its own API's requests as the client sent them (passthrough):
  // the dialect whose native kind it is sends them unchanged.
  bool passthrough;
  // The header a key for it goes in, and so a credential: dropped on a
  // redirect to another origin.
  std::string_view key_header;
};

// A set of kinds, such as those that can answer a request.
class KindSet {
 public:
  constexpr KindSet() = default;
  static constexpr KindSet all() { return KindSet(0xFu); }
  constexpr KindSet with(UpstreamApi api) const { return KindSet(bits_ | bit(api)); }
  constexpr bool has(UpstreamApi api) const { return (bits_ & bit(api)) != 0; }
  constexpr bool operator==(const KindSet&) const = default;

 private:
  explicit constexpr KindSet(unsigned bits) : bits_(bits) {}
  static constexpr unsigned bit(UpstreamApi api) { return 1u << static_cast<unsigned>(api); }
  unsigned bits_ = 0;
};

const UpstreamKind& upstream_kind(UpstreamApi api);
// The row of a configured `api`; none for a name the configuration refuses.
const UpstreamKind* find_upstream_kind(std::string_view name);

}  // namespace corvanth::routing
