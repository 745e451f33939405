// Any bytes as a chat request body: reading ends in a model or a clean
// failure; every accepted body is written, read again, and must give the
// same model and the same text (and its form for the local server reads
// back too). The readers that build no tree (usage, a stream event) fail
// exactly where reading the whole value fails. The same bytes as a response document: the
// usage reader that builds no tree agrees with reading the whole value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/chat/request.hpp"
#include "api/chat/stream.hpp"

namespace {
bool finite(const std::optional<float>& f) { return !f || std::isfinite(*f); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanth::api;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto json = read_json(body);
  auto usage = read_document_usage(body);
  if (json.has_value() != usage.has_value()) __builtin_trap();
  if (json && !(read_usage(*json) == *usage)) __builtin_trap();
  if (!json && json.error().text() != usage.error().text()) __builtin_trap();
  auto chunk = read_stream_chunk(body);
  if (chunk.has_value() != json.has_value()) __builtin_trap();
  if (!json && json.error().text() != chunk.error().text()) __builtin_trap();
  auto first = read_chat_request(body);
  if (!first) {
    (void)first.error().text();
    return 0;
  }
  const std::string written = write_chat_request(*first);
  auto second = read_chat_request(written);
  if (!second) __builtin_trap();
  if (write_chat_request(*second) != written &&
      finite(first->temperature) && finite(first->top_p)) {
    __builtin_trap();
  }
  if (finite(first->temperature) && finite(first->top_p) && !(*second == *first)) __builtin_trap();
  // What the local server gets reads back as well.
  if (!read_chat_request(write_chat_request(*first, {.model = "local", .messages = nullptr, .roles = RoleNames::SystemForDeveloper}))) {
    __builtin_trap();
  }
  return 0;
}
