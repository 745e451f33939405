#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "config/config.hpp"

namespace corvanth::config {

// The rules in their fixed order; the first violation is the only message.
Result<void, std::string> Config::validate() const {
  if (server.bind.empty()) return fail(std::string("server.bind must not be empty"));
  if (llm.endpoint.empty()) return fail(std::string("llm.endpoint must not be empty"));
  // NaN compares false both ways, so it passes.
  if (routing.confidence_threshold < 0.0f || routing.confidence_threshold > 1.0f) {
    return fail(std::string("routing.confidence_threshold must be between 0.0 and 1.0"));
  }
  if (image_pipeline.max_dimension == 0) {
    return fail(std::string("image_pipeline.max_dimension must be greater than 0"));
  }
  if (image_pipeline.jpeg_quality < 1 || image_pipeline.jpeg_quality > 100) {
    return fail(std::string("image_pipeline.jpeg_quality must be between 1 and 100"));
  }
  // One pass in document order: an upstream's url, then each of its models.
  std::unordered_set<std::string_view> models;
  for (const UpstreamConfig& u : upstreams) {
    if (u.url.empty()) return fail(fmt::format("upstreams[{}] url must not be empty", u.name));
    if (std::find(kUpstreamApis.begin(), kUpstreamApis.end(), u.api) == kUpstreamApis.end()) {
      return fail(fmt::format("upstreams[{}] api must be {}, {}, {} or {}, not '{}'", u.name, kUpstreamApis[0],
                              kUpstreamApis[1], kUpstreamApis[2], kUpstreamApis[3], u.api));
    }
    for (const std::string& m : u.models) {
      if (!models.insert(m).second) {
        return fail(fmt::format("upstreams: model '{}' is mapped to multiple upstreams", m));
      }
    }
  }
  // An empty key (a template rendered with an unset variable) would let an
  // empty credential in.
  for (std::size_t i = 0; i < api_key_profiles.size(); ++i) {
    if (api_key_profiles[i].key.empty()) return fail(fmt::format("api_key_profiles[{}].key must not be empty", i));
  }
  // A price is a number of dollars, never below zero; a key names a model
  // or, with one '*' at its end, the models it begins.
  for (const PriceEntry& e : prices) {
    const std::size_t star = e.model.find('*');
    if (e.model.empty() || (star != std::string::npos && star + 1 != e.model.size())) {
      return fail(fmt::format("prices: '{}' must be a model's name, or a prefix followed by one '*' at its end", e.model));
    }
    for (const auto& [name, value] : {std::pair<std::string_view, std::optional<double>>{"input", e.price.input},
                                      {"cache_read", e.price.cache_read},
                                      {"cache_write", e.price.cache_write},
                                      {"output", e.price.output}}) {
      if (value && !(*value >= 0 && *value < 1e12)) {
        return fail(fmt::format("prices[{}].{} must be a number of dollars from 0", e.model, name));
      }
    }
  }
  return {};
}

}  // namespace corvanth::config
