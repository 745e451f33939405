/*
 * Decides who answers a request. decide_route classifies the conversation, then tests in order for
 * the configured local model by name and for a fast local intent with enough confidence;
 * everything else goes remote. For a fast local intent it trims the conversation with
 * select_for_local_budget, and when no turn survives it reports the size figures instead. Size
 * sums stop at the 64-bit maximum, so a huge total cannot wrap round to a small one that seems to
 * fit.
 */
#include "routing/route.hpp"

#include <algorithm>
#include <limits>

namespace corvanth::routing {
namespace {

constexpr std::uint64_t kPerMessageCost = 200;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  // An unsigned sum that wrapped is smaller than either operand, which is how overflow shows.
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

bool bypass_requested(std::optional<std::string_view> value) {
  if (!value || value->size() != 4) return false;
  static constexpr std::string_view want = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>((*value)[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c | 0x20);
    if (c != static_cast<unsigned char>(want[i])) return false;
  }
  return true;
}

bool meets_threshold(float confidence, float threshold) { return confidence >= threshold; }

// For 8192 this gives 24576 >> 2 = 6144.
std::uint64_t local_budget(std::uint64_t max_context) { return (max_context * 3) >> 2; }

std::vector<std::size_t> select_for_local_budget(const std::vector<api::ChatMessage>& messages,
                                                 std::uint64_t budget) {
  std::vector<std::size_t> system;
  std::uint64_t system_size = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (api::is_system_like(messages[i].role)) {
      system.push_back(i);
      system_size = saturating_add(system_size, api::content_text_size(messages[i].content));
    }
  }
  // A budget so large that doubling it overflows allows everything.
  const std::uint64_t doubled =
      budget > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                              : budget * 2;
  // System messages are kept whatever their size; they only shrink what is left for the others. A
  // budget of 6144 with 2288 bytes of system text leaves 10000. At 0 nothing else fits, as each
  // other message costs at least 200.
  const std::uint64_t allowance = doubled > system_size ? doubled - system_size : 0;

  // Newest first, while the running total stays within the allowance.
  std::vector<std::size_t> kept;
  std::uint64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (api::is_system_like(messages[i].role)) continue;
    total = saturating_add(total, saturating_add(api::content_text_size(messages[i].content), kPerMessageCost));
    // Stops instead of skipping, so the kept turns have no gap between them. With an allowance of
    // 1000 and texts of 300, 500 and 10 bytes, newest first, the second brings the total to 1200
    // and ends the walk, though the third alone would still fit.
    if (total > allowance) break;
    kept.push_back(i);
  }
  std::reverse(kept.begin(), kept.end());
  auto first_user = std::find_if(kept.begin(), kept.end(),
                                 [&](std::size_t i) { return messages[i].role == api::Role::User; });
  // Turns before the first kept user message are dropped. If no user message was kept, first_user
  // is the end and only system messages are returned.
  system.insert(system.end(), first_user, kept.end());
  return system;
}

RouteDecision decide_route(const api::ChatCompletionRequest& request, const config::Config& config) {
  RouteDecision d;
  d.classification = classify_intent(request.messages);
  d.message_count = request.messages.size();
  // Comes after the classification, so an explicit local route carries the intent and message
  // count too.
  if (request.model == config.llm.model) {
    d.kind = RouteDecision::Kind::ExplicitLocal;
    return d;
  }
  if (intent_in_list(config.routing.fast_local_intents, d.classification.intent) &&
      meets_threshold(d.classification.confidence, config.routing.confidence_threshold)) {
    d.local_messages = select_for_local_budget(request.messages, local_budget(config.llm.max_context));
    // System messages alone leave the local server nothing to answer.
    const bool has_turn = std::any_of(d.local_messages.begin(), d.local_messages.end(), [&](std::size_t i) {
      return !api::is_system_like(request.messages[i].role);
    });
    if (!has_turn) d.local_messages.clear();
    d.kind = d.local_messages.empty() ? RouteDecision::Kind::BudgetExceeded : RouteDecision::Kind::FastLocal;
    if (d.kind == RouteDecision::Kind::BudgetExceeded) {
      for (const api::ChatMessage& m : request.messages) {
        const std::uint64_t text = api::content_text_size(m.content);
        d.conversation_bytes = saturating_add(d.conversation_bytes,
                                              api::is_system_like(m.role) ? text : saturating_add(text, kPerMessageCost));
      }
      d.budget_bytes = saturating_add(local_budget(config.llm.max_context), local_budget(config.llm.max_context));
      // 2 * floor(3/4 * c) >= bytes: c = ceil(2/3 * bytes), then up to what the floor takes.
      std::uint64_t need = d.conversation_bytes / 3 * 2 + (d.conversation_bytes % 3 * 2 + 2) / 3;
      while (need < std::numeric_limits<std::uint64_t>::max() / 4 && 2 * local_budget(need) < d.conversation_bytes) ++need;
      // For 12289 bytes the estimate is 8193, whose doubled budget is 12288, one short; the loop
      // moves on to 8194, which gives 12290. Dividing by 3 before doubling keeps the estimate from
      // overflowing, and the loop's upper bound does the same for the multiplication in
      // local_budget.
      d.max_context_needed = need;
    }
    return d;
  }
  d.kind = RouteDecision::Kind::Remote;
  return d;
}

}  // namespace corvanth::routing
