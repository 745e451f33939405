// server/edge/registry.hpp: the dialects the gateway speaks, one row per
// path (server/dialect/route.hpp), and the factories of their adapters. The
// router reads this table, and the service gives its labels to observation;
// adding a dialect is adding its rows and its factory.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "server/dialect/route.hpp"

namespace corvanth::server {

// The adapters, one per dialect and endpoint.
// OpenAI chat completions: read as the internal request is, answered unchanged.
const Dialect& chat_completions_dialect();
// Anthropic Messages: POST /v1/messages, and /v1/messages/count_tokens.
const Dialect& anthropic_messages_dialect();
const Dialect& anthropic_count_tokens_dialect();
// OpenAI Responses: POST /v1/responses.
const Dialect& openai_responses_dialect();
// Gemini: POST .../models/{model}:generateContent, :streamGenerateContent
// and :countTokens.
const Dialect& gemini_generate_dialect();
const Dialect& gemini_stream_dialect();
const Dialect& gemini_count_tokens_dialect();

std::span<const DialectRoute> dialect_routes();

// The row whose pattern the path (without its query) matches, or none.
const DialectRoute* find_dialect_route(std::string_view path);

// The labels of the rows, each once, in the table's order.
std::span<const std::string_view> dialect_labels();
// The label's place in dialect_labels(); its size when it is not there.
std::size_t dialect_label_index(std::string_view label);

}  // namespace corvanth::server
