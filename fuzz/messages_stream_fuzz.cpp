// Any bytes as a chat-completions event stream, cut into chunks at the
// places the first bytes name: the Messages events that come out are well
// formed and in order. Each is "event: NAME\ndata: JSON\n\n" with the same
// type inside; message_start comes first and message_stop last; blocks open
// and close in index order, one at a time; a delta goes only into the open
// block of its kind (text into text, JSON into tool_use, thinking into
// thinking).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/anthropic/messages.hpp"
#include "api/json/read.hpp"
#include "event_checks.hpp"

namespace {

using namespace corvanth::api;

using fuzzing::number;
using fuzzing::text;

void check(std::string_view out) {
  std::size_t at = 0;
  bool started = false, stopped = false;
  std::string open;  // the open block's type
  std::uint64_t next = 0;
  while (at < out.size()) {
    if (stopped) __builtin_trap();  // nothing after message_stop
    const std::size_t end = out.find("\n\n", at);
    if (end == std::string_view::npos) __builtin_trap();
    const std::string_view ev = out.substr(at, end - at);
    at = end + 2;
    if (!ev.starts_with("event: ")) __builtin_trap();
    const std::size_t nl = ev.find('\n');
    const std::string_view name = ev.substr(7, nl - 7);
    if (!ev.substr(nl + 1).starts_with("data: ")) __builtin_trap();
    auto data = read_json(ev.substr(nl + 7));
    if (!data) __builtin_trap();
    const std::string* type = text(*data, "type");
    if (type == nullptr || *type != name) __builtin_trap();
    if (name == "error") {
      stopped = true;
      continue;
    }
    if (!started && name != "message_start") __builtin_trap();
    if (name == "message_start") {
      if (started) __builtin_trap();
      started = true;
    } else if (name == "content_block_start") {
      if (!open.empty() || number(*data, "index") != next) __builtin_trap();
      const JsonValue* block = data->find("content_block");
      const std::string* kind = block == nullptr ? nullptr : text(*block, "type");
      if (kind == nullptr) __builtin_trap();
      open = *kind;
    } else if (name == "content_block_delta") {
      if (open.empty() || number(*data, "index") != next) __builtin_trap();
      const JsonValue* delta = data->find("delta");
      const std::string* kind = delta == nullptr ? nullptr : text(*delta, "type");
      if (kind == nullptr) __builtin_trap();
      const std::string want = open == "text" ? "text_delta" : open == "tool_use" ? "input_json_delta" : "thinking_delta";
      if (*kind != want) __builtin_trap();
    } else if (name == "content_block_stop") {
      if (open.empty() || number(*data, "index") != next) __builtin_trap();
      open.clear();
      ++next;
    } else if (name == "message_delta") {
      if (!open.empty()) __builtin_trap();
    } else if (name == "message_stop") {
      stopped = true;
    } else {
      __builtin_trap();
    }
  }
  if (!stopped) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ChatCompletionRequest request;
  request.model = "m";
  request.stop = Stop(std::string("END"));
  for (bool broken : {false, true}) {
    check(fuzzing::translate_cut(data, size, broken, [&] { return anthropic::StreamTranslator(request); }));
  }
  return 0;
}
