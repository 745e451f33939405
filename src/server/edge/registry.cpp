/*
 * Keeps a fixed table of path patterns, each with a label and an adapter factory, and answers
 * lookups by scanning it in order. A request path goes through the rows until one pattern matches.
 * Several rows share a label, so the labels are reduced once to a distinct list, and a label's
 * position there stays the same for the life of the process.
 */
#include "server/edge/registry.hpp"

#include <array>
#include <vector>

namespace corvanth::server {
namespace {

constexpr std::array kRoutes{
    DialectRoute{"/v1/chat/completions", "chat", &chat_completions_dialect},
    DialectRoute{"/v1/messages", "messages", &anthropic_messages_dialect},
    DialectRoute{"/v1/messages/count_tokens", "messages", &anthropic_count_tokens_dialect, Endpoint::CountTokens},
    DialectRoute{"/v1/responses", "responses", &openai_responses_dialect},
    DialectRoute{"/v1beta/models/{model}:generateContent", "gemini", &gemini_generate_dialect},
    DialectRoute{"/v1beta/models/{model}:streamGenerateContent", "gemini", &gemini_stream_dialect},
    DialectRoute{"/v1beta/models/{model}:countTokens", "gemini", &gemini_count_tokens_dialect, Endpoint::CountTokens},
    DialectRoute{"/v1/models/{model}:generateContent", "gemini", &gemini_generate_dialect},
    DialectRoute{"/v1/models/{model}:streamGenerateContent", "gemini", &gemini_stream_dialect},
    DialectRoute{"/v1/models/{model}:countTokens", "gemini", &gemini_count_tokens_dialect, Endpoint::CountTokens},
};

// Keeps first-seen order: the ten rows give chat, messages, responses, gemini, at indexes 0 to 3.
std::vector<std::string_view> distinct_labels() {
  std::vector<std::string_view> out;
  for (const DialectRoute& r : kRoutes) {
    bool seen = false;
    for (std::string_view l : out) seen = seen || l == r.label;
    if (!seen) out.push_back(r.label);
  }
  return out;
}

}  // namespace

std::span<const DialectRoute> dialect_routes() { return kRoutes; }

// The first matching row wins. The pointer is into the static table, so callers never free it.
const DialectRoute* find_dialect_route(std::string_view path) {
  for (const DialectRoute& r : kRoutes) {
    if (path_matches(r.pattern, path)) return &r;
  }
  return nullptr;
}

std::span<const std::string_view> dialect_labels() {
  // Built on the first call and never changed after, so the returned span stays valid.
  static const std::vector<std::string_view> labels = distinct_labels();
  return labels;
}

std::size_t dialect_label_index(std::string_view label) {
  const auto labels = dialect_labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) return i;
  }
  return labels.size();
}

}  // namespace corvanth::server
