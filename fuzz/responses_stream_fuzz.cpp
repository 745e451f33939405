// Any bytes as a chat-completions event stream, cut into chunks at the
// places the first bytes name: the Responses events that come out are well
// formed and in order. Each is "event: NAME\ndata: JSON\n\n" with the same
// type inside and sequence numbers counting from 0; response.created and
// .in_progress come first, and response.completed, .incomplete or .failed
// last; output items are added and done one at a time, in index order; a
// delta goes only into the open item of its kind, under its id; a completed
// response lists every item that was done.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/json/read.hpp"
#include "api/responses/responses.hpp"
#include "event_checks.hpp"

namespace {

using namespace corvanth::api;

using fuzzing::number;
using fuzzing::text;

void check(std::string_view out) {
  std::size_t at = 0;
  std::uint64_t sequence = 0;
  bool ended = false;
  std::string open;  // the open item's type
  std::string open_id;
  std::uint64_t next = 0;
  while (at < out.size()) {
    if (ended) __builtin_trap();  // nothing after the end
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
    if (number(*data, "sequence_number") != sequence++) __builtin_trap();
    if (sequence == 1 && name != "response.created") __builtin_trap();
    if (sequence == 2 && name != "response.in_progress") __builtin_trap();
    auto in_open = [&](std::string_view kind) {
      if (open != kind || number(*data, "output_index") != next) __builtin_trap();
      const std::string* id = text(*data, "item_id");
      if (id == nullptr || *id != open_id) __builtin_trap();
    };
    if (name == "response.created" || name == "response.in_progress") {
      if (sequence > 2) __builtin_trap();
    } else if (name == "response.output_item.added") {
      if (!open.empty() || number(*data, "output_index") != next) __builtin_trap();
      const JsonValue* item = data->find("item");
      const std::string* kind = item == nullptr ? nullptr : text(*item, "type");
      const std::string* id = item == nullptr ? nullptr : text(*item, "id");
      if (kind == nullptr || id == nullptr) __builtin_trap();
      open = *kind;
      open_id = *id;
    } else if (name == "response.content_part.added" || name == "response.content_part.done") {
      if (open != "message" && open != "reasoning") __builtin_trap();
      in_open(open);
    } else if (name == "response.output_text.delta" || name == "response.output_text.done") {
      in_open("message");
    } else if (name == "response.reasoning_text.delta" || name == "response.reasoning_text.done") {
      in_open("reasoning");
    } else if (name == "response.function_call_arguments.delta" || name == "response.function_call_arguments.done") {
      in_open("function_call");
    } else if (name == "response.custom_tool_call_input.delta" || name == "response.custom_tool_call_input.done") {
      in_open("custom_tool_call");
    } else if (name == "response.output_item.done") {
      const JsonValue* item = data->find("item");
      const std::string* id = item == nullptr ? nullptr : text(*item, "id");
      if (open.empty() || number(*data, "output_index") != next || id == nullptr || *id != open_id) __builtin_trap();
      open.clear();
      ++next;
    } else if (name == "response.completed" || name == "response.incomplete") {
      if (!open.empty()) __builtin_trap();
      const JsonValue* response = data->find("response");
      const JsonValue* output = response == nullptr ? nullptr : response->find("output");
      const auto* items = output == nullptr ? nullptr : output->get_if<JsonArray>();
      if (items == nullptr || items->size() != next) __builtin_trap();
      ended = true;
    } else if (name == "response.failed") {
      ended = true;
    } else {
      __builtin_trap();
    }
  }
  if (!ended) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::vector<std::string> custom{"apply_patch"};
  for (bool broken : {false, true}) {
    check(fuzzing::translate_cut(data, size, broken,
                                 [&] { return responses::StreamTranslator(responses::AnswerContext{"m", custom}); }));
  }
  return 0;
}
