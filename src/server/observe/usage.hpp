// server/observe/usage.hpp: request and token accounting for /stats. Two cells, each
// behind its own reader-writer lock, held only for the instructions of one
// update or one snapshot, never across a wait.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "api/token_usage.hpp"
#include "http/message.hpp"
#include "routing/prices.hpp"
#include "server/observe/observe.hpp"

namespace corvanth::server {

// Distinct model names kept in per_model; the rest are counted together
// under kOtherModels.
inline constexpr std::size_t kMaxModels = 1024;
inline constexpr std::string_view kOtherModels = "(other)";
// Longest model name a request may carry (longer ones are refused).
inline constexpr std::size_t kMaxModelName = 256;

// The tokens and spend of a model's or a profile's answers. The cache and
// reasoning sums hold the counts answers told (an unknown one adds 0).
struct TokenTotals {
  std::uint64_t input_tokens = 0;  // all input, cached included
  std::uint64_t output_tokens = 0;  // all output, reasoning included
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost_usd = 0;  // of the priced answers
  std::uint64_t unpriced_requests = 0;  // answered by a remote model without a price
  void add(const api::TokenUsage& tokens, const routing::Spend& spend);
};

struct ModelUsage : TokenTotals {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::map<std::string, std::string, std::less<>> rate_limits;  // lower-case name -> last value
};

struct ProfileUsage : TokenTotals {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
};

struct UsageCounters {
  std::map<std::string, ModelUsage, std::less<>> per_model;
  std::map<std::string, ProfileUsage, std::less<>> per_profile;
  double local_savings_usd = 0;  // see routing::Spend
  struct {
    std::uint64_t requests = 0, input_tokens_estimated = 0;
  } local;
  struct {
    std::uint64_t requests = 0, bypass_requests = 0, input_tokens = 0, output_tokens = 0,
                  stream_requests = 0, stream_input_tokens = 0, stream_output_tokens = 0,
                  stream_mid_errors = 0;
  } remote;
  struct {
    std::uint64_t requests = 0, input_tokens = 0, output_tokens = 0, stream_requests = 0,
                  stream_input_tokens = 0, stream_output_tokens = 0;
  } llm;
};

enum class Side { Local, Remote };

// Who answered a whole (not streamed) call: the local server, a remote
// upstream, or a remote upstream the client asked for by bypassing routing.
enum class Call { Local, Remote, Bypass };

class UsageStats {
 public:
  // `model`: the model that answered, whose entry the tokens and spend go to.
  void record_call(Call call, std::string_view model, const std::optional<std::string>& profile,
                   const api::TokenUsage& tokens, const routing::Spend& spend);
  void record_stream_start(Side side, std::string_view model, const std::optional<std::string>& profile);
  void record_stream_usage(Side side, std::string_view model, const std::optional<std::string>& profile,
                           const api::TokenUsage& tokens, const routing::Spend& spend);
  void record_stream_error();
  // Stores the upstream's x-ratelimit-* and x-request-limit* headers, as
  // add_rate_limit_headers gave them (names lower-cased).
  void record_rate_limits(std::string_view model, std::span<const http::Header> headers);

  UsageCounters snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  UsageCounters c_;
};

class RequestCounter {
 public:
  void count_request() {
    std::unique_lock lock(mu_);
    ++n_;
  }
  std::uint64_t value() const {
    std::shared_lock lock(mu_);
    return n_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::uint64_t n_ = 0;
};

// A limited profile's use of its limits, as /stats shows it: its budget's
// spend this period (`budget_spent_usd` or `budget_spent_tokens`; empty key:
// no budget) and the `limits` object (JSON).
struct LimitsReport {
  std::string budget_key;
  std::string budget_spent;  // a JSON number
  std::string limits;
};

// The /stats body: compact JSON, members in ascending byte order. `limits`:
// the limited profiles' reports, each in its per_profile entry. `health`:
// by upstream name, the `health` object (JSON) of an upstream with a pool of
// keys or fallbacks.
std::string stats_json(const config::Config& config, std::uint64_t requests_processed,
                       const UsageCounters& usage, const LoadStatus& load = {},
                       const std::map<std::string, LimitsReport, std::less<>>& limits = {},
                       const std::map<std::string, std::string, std::less<>>& health = {});

}  // namespace corvanth::server
