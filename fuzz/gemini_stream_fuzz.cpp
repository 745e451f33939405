// Any bytes as a chat-completions event stream, cut into chunks at the
// places the first bytes name: the Gemini responses that come out are well
// formed and in order, as events ("data: JSON\r\n\r\n") and as one JSON
// array. Each is a GenerateContentResponse with one candidate whose parts
// are text or whole function calls (their args an object), or an error;
// the one with a finishReason (and the counts) comes last, and nothing
// follows an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/gemini/gemini.hpp"
#include "api/json/read.hpp"
#include "event_checks.hpp"

namespace {

using namespace corvanth::api;

// One response; true when it ends the stream.
bool check_response(const JsonValue& r) {
  if (r.get_if<JsonObject>() == nullptr) __builtin_trap();
  if (const JsonValue* e = r.find("error")) {
    if (fuzzing::number(*e, "code") == 0 || fuzzing::text(*e, "status") == nullptr) __builtin_trap();
    return true;
  }
  const JsonValue* candidates = r.find("candidates");
  const auto* list = candidates == nullptr ? nullptr : candidates->get_if<JsonArray>();
  if (list == nullptr || list->size() != 1) __builtin_trap();
  const JsonValue* content = list->front().find("content");
  const JsonValue* parts = content == nullptr ? nullptr : content->find("parts");
  if (parts == nullptr || parts->get_if<JsonArray>() == nullptr) __builtin_trap();
  for (const JsonValue& p : *parts->get_if<JsonArray>()) {
    if (const JsonValue* call = p.find("functionCall")) {
      const JsonValue* args = call->find("args");
      if (fuzzing::text(*call, "name") == nullptr || fuzzing::text(*call, "id") == nullptr || args == nullptr ||
          args->get_if<JsonObject>() == nullptr) {
        __builtin_trap();
      }
    } else if (fuzzing::text(p, "text") == nullptr) {
      __builtin_trap();
    }
  }
  const bool last = list->front().find("finishReason") != nullptr;
  if (last && r.find("usageMetadata") == nullptr) __builtin_trap();
  return last;
}

void check_events(std::string_view out) {
  std::size_t at = 0;
  bool ended = false;
  while (at < out.size()) {
    if (ended) __builtin_trap();
    const std::size_t end = out.find("\r\n\r\n", at);
    if (end == std::string_view::npos || !out.substr(at).starts_with("data: ")) __builtin_trap();
    auto r = read_json(out.substr(at + 6, end - at - 6));
    if (!r) __builtin_trap();
    ended = check_response(*r);
    at = end + 4;
  }
  if (!ended) __builtin_trap();
}

void check_array(std::string_view out) {
  auto all = read_json(out);
  if (!all || all->get_if<JsonArray>() == nullptr) __builtin_trap();
  const JsonArray& list = *all->get_if<JsonArray>();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (check_response(list[i]) != (i + 1 == list.size())) __builtin_trap();
  }
  if (list.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ChatCompletionRequest request;
  request.model = "m";
  for (bool broken : {false, true}) {
    check_events(fuzzing::translate_cut(
        data, size, broken, [&] { return gemini::StreamTranslator(request, gemini::StreamForm::Events); }));
    check_array(fuzzing::translate_cut(
        data, size, broken, [&] { return gemini::StreamTranslator(request, gemini::StreamForm::JsonArray); }));
  }
  return 0;
}
