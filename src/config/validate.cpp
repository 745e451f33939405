#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/url.hpp"
#include "config/config.hpp"

namespace corvanth::config {
namespace {

// A limit of 0 would refuse everything the profile sends: a rate is at least 1.
std::optional<std::string> rates_problem(const RateLimits& r, std::string_view at) {
  for (const auto& [name, value] : {std::pair<std::string_view, std::optional<std::uint64_t>>{"requests_per_minute", r.requests_per_minute},
                                    {"tokens_per_minute", r.tokens_per_minute},
                                    {"max_in_flight", r.max_in_flight}}) {
    if (value && *value == 0) return fmt::format("{}.{} must be at least 1", at, name);
  }
  return std::nullopt;
}

std::optional<std::string> limits_problem(const ApiKeyProfile& p, std::size_t i) {
  if (!p.limits) return std::nullopt;
  const ProfileLimits& l = *p.limits;
  const std::string at = fmt::format("api_key_profiles[{}].limits", i);
  if (auto bad = rates_problem(l.rates, at)) return bad;
  if (l.budget_usd && l.budget_tokens) return fmt::format("{} sets budget_usd and budget_tokens: one budget, not both", at);
  if (l.budget_usd && !(*l.budget_usd >= 0 && *l.budget_usd < 1e12)) {
    return fmt::format("{}.budget_usd must be a number of dollars from 0", at);
  }
  if (l.max_reserved_tokens == 0) return fmt::format("{}.max_reserved_tokens must be at least 1", at);
  for (const auto& [model, rates] : l.models) {
    if (auto bad = rates_problem(rates, fmt::format("{}.models[{}]", at, model))) return bad;
  }
  return std::nullopt;
}

}  // namespace

// The rules in their fixed order; the first violation is the only message.
Result<void, std::string> Config::validate() const {
  if (server.bind.empty()) return fail(std::string("server.bind must not be empty"));
  if (llm.endpoint.empty()) return fail(std::string("llm.endpoint must not be empty"));
  // NaN compares false both ways, so it passes.
  if (routing.confidence_threshold < 0.0f || routing.confidence_threshold > 1.0f) {
    return fail(std::string("routing.confidence_threshold must be between 0.0 and 1.0"));
  }
  if (server.max_attempts == 0) return fail(std::string("server.max_attempts must be at least 1"));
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
    if (u.api_key && !u.api_keys.empty()) {
      return fail(fmt::format("upstreams[{}] sets api_key and api_keys: one key or a pool, not both", u.name));
    }
    for (std::size_t k = 0; k < u.api_keys.size(); ++k) {
      if (u.api_keys[k].empty()) return fail(fmt::format("upstreams[{}].api_keys[{}] must not be empty", u.name, k));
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
    if (auto bad = limits_problem(api_key_profiles[i], i)) return fail(std::move(*bad));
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
  // Redis is named by a URL; its password is never repeated back.
  if (state.backend == "redis" && !parse_redis_url(state.redis_url)) {
    return fail(std::string("state.redis_url must be redis://[:password@]host[:port][/db] when state.backend is redis"));
  }
  return {};
}

}  // namespace corvanth::config
