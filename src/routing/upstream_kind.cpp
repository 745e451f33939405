/*
 * Keeps one compile-time row per kind of upstream API and finds a row in two ways: by enum value,
 * used directly as an array index, or by configured name, through a linear search.
 */
#include "routing/upstream_kind.hpp"

#include <array>

#include "common/table.hpp"

#include "config/config.hpp"

namespace corvanth::routing {
namespace {

using config::kUpstreamApis;

constexpr std::array kKinds{
    //           api                   name              chat   resp.  custom pass.  key header
    UpstreamKind{UpstreamApi::OpenAI, kUpstreamApis[0], true, true, true, true, "authorization"},
    UpstreamKind{UpstreamApi::Chat, kUpstreamApis[1], true, true, false, false, "authorization"},
    UpstreamKind{UpstreamApi::Anthropic, kUpstreamApis[2], true, false, false, true, "x-api-key"},
    UpstreamKind{UpstreamApi::Gemini, kUpstreamApis[3], false, false, false, true, "x-goog-api-key"},
};
static_assert(kKinds.size() == kUpstreamApis.size());

static_assert(indexed_by(kKinds, &UpstreamKind::api));

}  // namespace

// The index is not bounds-checked: Anthropic has the value 2 and yields the third row, so rows
// must stay in enum order.
const UpstreamKind& upstream_kind(UpstreamApi api) { return kKinds[static_cast<std::size_t>(api)]; }

const UpstreamKind* find_upstream_kind(std::string_view name) {
  for (const UpstreamKind& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace corvanth::routing
