// server/edge/registry.hpp: the dialects the gateway speaks, one row each:
// the path a client posts to, the dialect's name in the request log and the
// metrics, the dialect, and what the path does with it. The router and
// observation read this table; adding a dialect is adding its row.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "server/edge/dialect.hpp"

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

std::span<const DialectRoute> dialect_routes();

// The row whose pattern the path (without its query) matches, or none.
const DialectRoute* find_dialect_route(std::string_view path);

// The labels of the rows, each once, in the table's order.
std::span<const std::string_view> dialect_labels();
// The label's place in dialect_labels(); its size when it is not there.
std::size_t dialect_label_index(std::string_view label);

// What the pattern's "{model}" part matched in the path; none when the path
// does not match the pattern (or the pattern has no such part).
std::optional<std::string_view> path_model(std::string_view pattern, std::string_view path);
bool path_matches(std::string_view pattern, std::string_view path);

}  // namespace corvanth::server
