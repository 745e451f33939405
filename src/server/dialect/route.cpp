/*
 * Matches a request path against a route pattern by cutting the pattern at its placeholder and
 * comparing the text on both sides; path_matches uses path_model for such patterns and plain
 * equality for the rest.
 */
#include "server/dialect/route.hpp"

namespace corvanth::server {
namespace {

constexpr std::string_view kModel = "{model}";

}  // namespace

std::optional<std::string_view> path_model(std::string_view pattern, std::string_view path) {
  const std::size_t at = pattern.find(kModel);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = pattern.substr(0, at);
  const std::string_view after = pattern.substr(at + kModel.size());
  // The length test keeps prefix and suffix from overlapping and the model from being empty:
  // "/m/:x" leaves nothing for "/m/{model}:x".
  if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
    return std::nullopt;
  }
  const std::string_view model = path.substr(before.size(), path.size() - before.size() - after.size());
  if (model.find('/') != std::string_view::npos) return std::nullopt;
  // A view into `path`, valid only as long as its storage.
  return model;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.find(kModel) == std::string_view::npos) return pattern == path;
  return path_model(pattern, path).has_value();
}

}  // namespace corvanth::server
