// Any bytes as a Responses body: reading ends in a request or a clean
// refusal, and every accepted body becomes a chat request that reads back
// the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/responses/responses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanth::api;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = responses::read_responses_request(body);
  if (!read) {
    (void)read.error().text();
    return 0;
  }
  const std::string chat = write_chat_request(read->chat);
  auto again = read_chat_request(chat);
  if (!again || write_chat_request(*again) != chat) __builtin_trap();
  return 0;
}
