// routing/intent.hpp: the intent of the newest user message, by fixed keyword
// groups with a fixed confidence each. Pure; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_request.hpp"

namespace corvanth::routing {

enum class Intent {
  Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown,
};

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.3f;
  bool operator==(const IntentClassification&) const = default;
};

std::string_view intent_name(Intent i);

// True when some entry equals the intent's name, ASCII letters folded.
bool intent_in_list(const std::vector<std::string>& names, Intent i);

// Classifies the last user message: its text lower-cased (full Unicode
// rules) for a string content, or its text parts as they are for a list.
IntentClassification classify_intent(const std::vector<api::ChatMessage>& messages);

}  // namespace corvanth::routing
