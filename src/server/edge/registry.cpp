#include "server/edge/registry.hpp"

#include <array>
#include <vector>

namespace corvanth::server {
namespace {

constexpr std::string_view kModel = "{model}";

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

std::optional<std::string_view> path_model(std::string_view pattern, std::string_view path) {
  const std::size_t at = pattern.find(kModel);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = pattern.substr(0, at);
  const std::string_view after = pattern.substr(at + kModel.size());
  if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
    return std::nullopt;
  }
  const std::string_view model = path.substr(before.size(), path.size() - before.size() - after.size());
  if (model.find('/') != std::string_view::npos) return std::nullopt;
  return model;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.find(kModel) == std::string_view::npos) return pattern == path;
  return path_model(pattern, path).has_value();
}

const DialectRoute* find_dialect_route(std::string_view path) {
  for (const DialectRoute& r : kRoutes) {
    if (path_matches(r.pattern, path)) return &r;
  }
  return nullptr;
}

std::span<const std::string_view> dialect_labels() {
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
