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
  return {};
}

}  // namespace corvanth::config
