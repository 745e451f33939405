// routing/intent.hpp: the intent of the newest user message, by fixed keyword
// groups with a fixed confidence each. Pure; any thread.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat/request.hpp"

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

// The tags whose elements coding agents put into the user's message as
// context (Claude Code's reminders, Codex's environment, ...), in the order
// they are looked for.
std::span<const std::string_view> injected_context_tags();

// `text` without the complete elements (`<tag ...>` to the next `</tag>`) of
// the injected-context tags: what the person wrote. Returns `text` itself
// when it holds none; else the rest, built in `scratch`.
std::string_view without_injected_context(std::string_view text, std::string& scratch);

// Classifies the last user message, without the context agents inject into
// it: its text lower-cased (full Unicode rules) for a string content, or its
// text parts as they are for a list.
IntentClassification classify_intent(const std::vector<api::ChatMessage>& messages);

}  // namespace corvanth::routing
