// api/token_usage.hpp: the token counts of one answer as the gateway keeps
// them, whatever API reported them. A count the answer did not say is
// unknown (empty), never zero. Each dialect reads its API's members into it
// and writes it back in its API's convention (README, "Token counts").
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanth::api {

struct TokenUsage {
  std::optional<std::uint64_t> input = std::nullopt;            // all of it: cache reads and writes, tool-use prompt
  std::optional<std::uint64_t> cache_read = std::nullopt;       // of the input, read from a prompt cache
  std::optional<std::uint64_t> cache_write = std::nullopt;      // of the input, written to a prompt cache
  std::optional<std::uint64_t> tool_use_prompt = std::nullopt;  // of the input, counted apart (Gemini)
  std::optional<std::uint64_t> output = std::nullopt;           // all of it, reasoning included
  std::optional<std::uint64_t> reasoning = std::nullopt;        // of the output

  bool operator==(const TokenUsage&) const = default;

  // Whether the answer told its usage: both totals, not both zero (some
  // servers send zeros in every chunk before the real counts).
  bool reported() const { return input && output && (*input != 0 || *output != 0); }
  // The input less its cache reads and writes (Messages' `input_tokens`).
  std::uint64_t uncached_input() const { return less(input.value_or(0), cache_read.value_or(0) + cache_write.value_or(0)); }
  // The input less what is counted apart (Gemini's `promptTokenCount`).
  std::uint64_t prompt_input() const { return less(input.value_or(0), tool_use_prompt.value_or(0)); }
  // The output less the reasoning (Gemini's `candidatesTokenCount`).
  std::uint64_t answer_output() const { return less(output.value_or(0), reasoning.value_or(0)); }

 private:
  // An upstream's parts may add up to more than its total: never below 0.
  static std::uint64_t less(std::uint64_t total, std::uint64_t part) { return total > part ? total - part : 0; }
};

// The members of an OpenAI-shaped `usage` object: the two totals and the
// objects that break them down (`cached_tokens` and `cache_write_tokens` of
// the input, `reasoning_tokens` of the output). Chat completions' by
// default; kResponsesUsage names a Responses answer's.
struct UsageNames {
  std::string_view input = "prompt_tokens";
  std::string_view output = "completion_tokens";
  std::string_view input_details = "prompt_tokens_details";
  std::string_view output_details = "completion_tokens_details";
};
inline constexpr UsageNames kResponsesUsage{"input_tokens", "output_tokens", "input_tokens_details",
                                            "output_tokens_details"};

}  // namespace corvanth::api
