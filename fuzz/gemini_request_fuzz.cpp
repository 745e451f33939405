// Any bytes as a generateContent (or countTokens) body: reading ends in a
// request or a clean refusal, and every accepted body becomes a chat request
// that reads back the same, with a token estimate of at least 1.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/gemini/gemini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanth::api;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (gemini::Method method : {gemini::Method::Generate, gemini::Method::Stream, gemini::Method::CountTokens}) {
    auto read = gemini::read_gemini_request(body, "gemini-x", method);
    if (!read) {
      (void)read.error().text();
      continue;
    }
    const std::string chat = write_chat_request(read->chat);
    auto again = read_chat_request(chat);
    if (!again || write_chat_request(*again) != chat) __builtin_trap();
    if (estimate_input_tokens(read->chat) == 0) __builtin_trap();
  }
  return 0;
}
