// Any bytes as a Messages body: reading ends in a request or a clean
// refusal, and every accepted body becomes a chat request that reads back
// the same, with a token estimate of at least 1.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/anthropic/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanth::api;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (anthropic::Body kind : {anthropic::Body::Create, anthropic::Body::CountTokens}) {
    auto read = anthropic::read_messages_request(body, kind);
    if (!read) {
      (void)read.error().text();
      continue;
    }
    const std::string chat = write_chat_request(read->chat);
    auto again = read_chat_request(chat);
    if (!again || write_chat_request(*again) != chat) __builtin_trap();
    if (corvanth::api::estimate_input_tokens(read->chat) == 0) __builtin_trap();
  }
  return 0;
}
