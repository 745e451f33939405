// server/dialect/route.hpp: one row of the dialect registry: the path a
// client posts to, the dialect's name in the request log and the metrics,
// the dialect, and what the path does with it. The registry holds the rows;
// the pipeline is handed the one a request matched.
#pragma once
#include <optional>
#include <string_view>

#include "server/dialect/dialect.hpp"

namespace corvanth::server {

enum class Endpoint {
  Chat,         // a chat request: routed, answered, recorded
  CountTokens,  // a token count: the native upstream's, or the dialect's estimate
};

struct DialectRoute {
  // An exact path, or one with a "{model}" part: one or more characters
  // other than '/' (":" included), as in "/v1beta/models/{model}:generateContent".
  std::string_view pattern;
  std::string_view label;  // "chat", "messages", "responses"
  const Dialect& (*dialect)();
  Endpoint endpoint = Endpoint::Chat;
};

// What the pattern's "{model}" part matched in the path; none when the path
// does not match the pattern (or the pattern has no such part).
std::optional<std::string_view> path_model(std::string_view pattern, std::string_view path);
bool path_matches(std::string_view pattern, std::string_view path);

}  // namespace corvanth::server
