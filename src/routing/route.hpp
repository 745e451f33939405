// routing/route.hpp: whether the local server or a remote upstream answers a
// request, and the conversation trimmed to the local context budget.
// Pure; any thread (the configuration is immutable).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/chat/request.hpp"
#include "config/config.hpp"
#include "routing/intent.hpp"

namespace corvanth::routing {

struct RouteDecision {
  enum class Kind { ExplicitLocal, FastLocal, BudgetExceeded, Remote };
  Kind kind = Kind::Remote;
  IntentClassification classification;
  std::size_t message_count = 0;  // messages in the request
  // FastLocal only: the messages the local server gets, as positions in the
  // request's list, in the order it gets them; at least one is not a system
  // message (else the route is BudgetExceeded).
  std::vector<std::size_t> local_messages;
  // BudgetExceeded only: what the conversation costs against the local
  // budget (system messages' text, each other message's text plus 200),
  // the budget (2 * local_budget), and the llm.max_context whose budget
  // takes the whole conversation.
  std::uint64_t conversation_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t max_context_needed = 0;
};

// True when the x-corvanth-bypass value is "true" in any ASCII case, four
// visible-ASCII bytes exactly.
bool bypass_requested(std::optional<std::string_view> header_value);

// confidence >= threshold as 32-bit floats; unordered (NaN) is false.
bool meets_threshold(float confidence, float threshold);

RouteDecision decide_route(const api::ChatCompletionRequest& request, const config::Config& config);

// floor(3/4 of max_context), as (max_context * 3) >> 2 in 64-bit arithmetic.
std::uint64_t local_budget(std::uint64_t max_context);

// System (and developer) messages first, then the newest other messages that
// fit in 2 * budget bytes of text (each costing its text plus 200), starting
// with a user message. The positions of the kept messages, in that order.
std::vector<std::size_t> select_for_local_budget(const std::vector<api::ChatMessage>& messages,
                                                 std::uint64_t budget);

}  // namespace corvanth::routing
