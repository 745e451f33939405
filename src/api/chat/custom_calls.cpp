/*
 * Turns function calls of custom tools back into custom calls, in a whole answer or in an event
 * stream, and can also recast a whole answer as a stream. For a stream, feed cuts out the data
 * payloads and on_payload moves the pieces of custom calls into held_, while other calls go
 * through and have their index noted in passing_. release tells the gathered calls in one event:
 * ahead of the finishing event, ahead of "[DONE]", or from finish. last_ lends that event its
 * surrounding members.
 */
#include "api/chat/custom_calls.hpp"

#include <algorithm>

#include "api/chat/request.hpp"
#include "api/chat/access.hpp"
#include "api/chat/stream.hpp"
#include "api/json/writer.hpp"

namespace corvanth::api {
namespace {

using access::string_member;

JsonValue custom_call(std::string id, std::string name, std::string_view arguments) {
  return JsonValue::object({{"id", std::move(id)},
                            {"type", "custom"},
                            {"custom", JsonValue::object({{"name", std::move(name)}, {"input", freeform_input(arguments)}})}});
}

void event(std::string& out, const JsonValue& v) {
  out += "data: ";
  write_json(out, v);
  out += "\n\n";
}

}  // namespace

std::vector<std::string> custom_tool_names(const ChatCompletionRequest& request) {
  std::vector<std::string> names;
  if (request.tools) {
    for (const Tool& t : *request.tools) {
      if (is_custom(t)) names.push_back(t.function.name);
    }
  }
  return names;
}

std::string custom_calls_in_answer(std::string body, const std::vector<std::string>& custom_tools) {
  // The text search spares an answer that mentions no tool calls the JSON parse. Until a call is
  // really replaced, the body goes back byte for byte, not rewritten from the parsed value.
  if (custom_tools.empty() || body.find("tool_calls") == std::string::npos) return body;
  auto parsed = read_json(body);
  if (!parsed) return body;
  JsonValue answer = std::move(*parsed);
  bool changed = false;
  JsonValue* choices = answer.find("choices");
  auto* list = choices == nullptr ? nullptr : choices->get_if<JsonArray>();
  if (list == nullptr) return body;
  for (JsonValue& choice : *list) {
    JsonValue* message = choice.find("message");
    JsonValue* calls = message == nullptr ? nullptr : message->find("tool_calls");
    auto* entries = calls == nullptr ? nullptr : calls->get_if<JsonArray>();
    if (entries == nullptr) continue;
    for (JsonValue& call : *entries) {
      const JsonValue* fn = call.find("function");
      const std::string* name = fn == nullptr ? nullptr : string_member(*fn, "name");
      if (name == nullptr || std::find(custom_tools.begin(), custom_tools.end(), *name) == custom_tools.end()) continue;
      const std::string* id = string_member(call, "id");
      const std::string* arguments = string_member(*fn, "arguments");
      // The new call is built in full before the assignment replaces the old one, which name, id
      // and arguments still point into; they must not be used afterwards. Only these three carry
      // over, and other members of the entry are dropped.
      call = custom_call(id == nullptr ? std::string() : *id, *name, arguments == nullptr ? "" : *arguments);
      changed = true;
    }
  }
  if (!changed) return body;
  return to_json(answer);
}

bool CustomCallStream::is_custom(std::string_view name) const {
  return std::find(custom_.begin(), custom_.end(), name) != custom_.end();
}

void CustomCallStream::feed(std::string_view chunk, std::string& out) {
  lines_.feed(chunk, [&](std::string_view payload) { on_payload(payload, out); });
  // DataLines does not hand "[DONE]" to on_payload, so it is written here, once. Calls still held
  // at this point, when no finish reason released them, must go first because the client takes
  // "[DONE]" as the end.
  if (lines_.saw_done() && !done_sent_) {
    if (!held_.empty() && last_) release(*last_, out);
    done_sent_ = true;
    out += "data: [DONE]\n\n";
  }
}

void CustomCallStream::on_payload(std::string_view payload, std::string& out) {
  // These text searches decide whether the payload is parsed at all. A false hit, such as the word
  // "usage" inside some content, costs only the parse, since an unchanged event still goes out as
  // its original text. A finish reason matters only while calls are held, because it releases
  // them.
  const bool calls = payload.find("tool_calls") != std::string_view::npos;
  const bool finishing = !held_.empty() && payload.find("finish_reason") != std::string_view::npos;
  const bool counts = payload.find("usage") != std::string_view::npos;
  if (!calls && !finishing && !counts) {
    out.append("data: ").append(payload).append("\n\n");
    return;
  }
  auto parsed = read_json(payload);
  if (!parsed) {
    out.append("data: ").append(payload).append("\n\n");
    return;
  }
  JsonValue v = std::move(*parsed);
  if (counts) {
    TokenUsage u = read_usage(v);
    // An event whose usage reports nothing leaves the earlier counts in place.
    if (u.reported()) usage_ = u;
  }
  bool changed = false;
  bool finished = false;
  JsonValue* choices = v.find("choices");
  if (auto* list = choices == nullptr ? nullptr : choices->get_if<JsonArray>()) {
    for (JsonValue& choice : *list) {
      const JsonValue* finish = choice.find("finish_reason");
      finished |= finish != nullptr && !finish->is_null();
      JsonValue* delta = choice.find("delta");
      JsonValue* tool_calls = delta == nullptr ? nullptr : delta->find("tool_calls");
      auto* entries = tool_calls == nullptr ? nullptr : tool_calls->get_if<JsonArray>();
      if (entries == nullptr) continue;
      JsonArray kept;
      for (JsonValue& entry : *entries) {
        const JsonValue* at = entry.find("index");
        const std::uint64_t* index = at == nullptr ? nullptr : at->get_if<std::uint64_t>();
        const JsonValue* fn = entry.find("function");
        const std::string* name = fn == nullptr ? nullptr : string_member(*fn, "name");
        const std::string* piece = fn == nullptr ? nullptr : string_member(*fn, "arguments");
        // An entry without an index is numbered by the calls known at that moment: with one held
        // and one passing it becomes 2.
        const std::uint64_t i = index == nullptr ? held_.size() + passing_.size() : *index;
        auto held = std::find_if(held_.begin(), held_.end(), [&](const Call& c) { return c.index == i; });
        // Only a piece that brings a custom tool's name can begin a held call; later pieces are
        // matched by index alone. An index already in passing_ stays there, so a call whose start
        // has gone out is not held halfway.
        if (held == held_.end() && name != nullptr && is_custom(*name) &&
            std::find(passing_.begin(), passing_.end(), i) == passing_.end()) {
          const std::string* id = string_member(entry, "id");
          held_.push_back(Call{i, id == nullptr ? std::string() : *id, *name, {}});
          // push_back may move the vector's storage, so the iterator is taken anew.
          held = held_.end() - 1;
        }
        if (held == held_.end()) {
          if (std::find(passing_.begin(), passing_.end(), i) == passing_.end()) passing_.push_back(i);
          kept.push_back(std::move(entry));
          continue;
        }
        if (piece != nullptr && held->arguments.size() + piece->size() <= kMaxHeld) held->arguments += *piece;
        changed = true;
      }
      if (!changed) continue;
      if (kept.empty()) {
        // With every entry held back, the member itself goes, so the client does not get an empty
        // tool_calls list. The erase leaves tool_calls and entries dangling; neither is used after
        // it.
        auto& members = *delta->get_if<JsonObject>();
        std::erase_if(members, [](const JsonMember& m) { return m.key == "tool_calls"; });
      } else {
        *entries = std::move(kept);
      }
    }
  }
  // Must run before v is written, so the client has the calls before the finish reason. For
  // example, the pieces {"input": and "ls"} at index 0 are only gathered; when the event with the
  // finish reason arrives, the call built from {"input":"ls"} goes out first and that event
  // second.
  if (finished && !held_.empty()) release(v, out);
  if (changed) {
    event(out, v);
  } else {
    out.append("data: ").append(payload).append("\n\n");
  }
  // Moved from only now, after the release and the write have read v. A call becomes held only in
  // a payload that reaches this line, so last_ is set whenever feed or finish finds calls in
  // held_.
  last_ = std::move(v);
}

void CustomCallStream::release(const JsonValue& like, std::string& out) {
  JsonArray calls;
  for (Call& c : held_) {
    JsonValue call = custom_call(std::move(c.id), std::move(c.name), c.arguments);
    // A member pushed straight onto an existing object is followed by normalize_members, here and
    // below; member lists handed to JsonValue::object are not. Keep that pairing when adding
    // members.
    call.get_if<JsonObject>()->push_back({"index", c.index});
    normalize_members(*call.get_if<JsonObject>());
    calls.push_back(std::move(call));
  }
  held_.clear();
  JsonValue e = like;
  auto* members = e.get_if<JsonObject>();
  if (members == nullptr) return;
  // The event that `like` was read from goes out by itself with its counts, so repeating them here
  // would tell them twice.
  std::erase_if(*members, [](const JsonMember& m) { return m.key == "usage"; });
  JsonValue delta = JsonValue::object({{"tool_calls", std::move(calls)}});
  // The finish reason is null because this event only brings the calls; the upstream's own
  // finishing event, where there is one, follows it.
  JsonValue choice = JsonValue::object({{"index", std::uint64_t{0}}, {"delta", std::move(delta)}, {"finish_reason", nullptr}});
  JsonValue* choices = e.find("choices");
  if (choices != nullptr) {
    *choices = JsonArray{std::move(choice)};
  } else {
    members->push_back({"choices", JsonArray{std::move(choice)}});
    normalize_members(*members);
  }
  event(out, e);
}

// Covers a stream that stops without a finish reason or "[DONE]". After an earlier release held_
// is empty, so nothing is told twice, and no "[DONE]" is added here.
void CustomCallStream::finish(std::string& out) {
  if (!held_.empty() && last_) release(*last_, out);
}

// Works from the first choice alone. One delta carries all the text and calls, a second event with
// an empty delta carries the finish reason, and a usage object gets a third event with an empty
// choices list. A body that is not JSON, or whose first choice has no message object, gives
// nullopt before anything is written.
std::optional<std::string> completion_as_stream(std::string_view body) {
  auto parsed = read_json(body);
  if (!parsed) return std::nullopt;
  const JsonValue* choices = parsed->find("choices");
  const JsonArray* list = choices == nullptr ? nullptr : choices->get_if<JsonArray>();
  if (list == nullptr || list->empty()) return std::nullopt;
  const JsonValue& choice = list->front();
  const JsonValue* message = choice.find("message");
  if (message == nullptr || message->get_if<JsonObject>() == nullptr) return std::nullopt;
  JsonObject head;
  for (std::string_view key : {"id", "model", "created"}) {
    if (const JsonValue* v = parsed->find(key)) head.push_back({std::string(key), *v});
  }
  const auto chunk = [&](JsonValue delta, JsonValue finish) {
    JsonObject e = head;
    e.push_back({"object", "chat.completion.chunk"});
    e.push_back({"choices", JsonArray{JsonValue::object({{"index", std::uint64_t{0}}, {"delta", std::move(delta)},
                                                         {"finish_reason", std::move(finish)}})}});
    return JsonValue::object(std::move(e));
  };
  JsonObject delta{{"role", "assistant"}};
  for (std::string_view key : {"content", "reasoning_content"}) {
    if (const std::string* text = string_member(*message, key); text != nullptr && !text->empty()) {
      delta.push_back({std::string(key), *text});
    }
  }
  if (const JsonValue* calls = message->find("tool_calls"); calls != nullptr && calls->get_if<JsonArray>() != nullptr) {
    JsonArray pieces;
    std::uint64_t index = 0;
    for (const JsonValue& call : *calls->get_if<JsonArray>()) {
      JsonValue piece = call;
      if (auto* members = piece.get_if<JsonObject>()) {
        // Pieces of a streamed call are matched by index, so each call gets its position in the
        // list: two calls become 0 and 1.
        members->push_back({"index", index});
        normalize_members(*members);
      }
      pieces.push_back(std::move(piece));
      ++index;
    }
    if (!pieces.empty()) delta.push_back({"tool_calls", std::move(pieces)});
  }
  std::string out;
  event(out, chunk(JsonValue::object(std::move(delta)), nullptr));
  const JsonValue* finish = choice.find("finish_reason");
  // A missing finish reason becomes "stop"; one that is present is copied as it stands, even null.
  event(out, chunk(JsonValue::object({}), finish != nullptr ? *finish : JsonValue("stop")));
  if (const JsonValue* usage = parsed->find("usage"); usage != nullptr && usage->get_if<JsonObject>() != nullptr) {
    JsonObject e = head;
    e.push_back({"object", "chat.completion.chunk"});
    e.push_back({"choices", JsonArray{}});
    e.push_back({"usage", *usage});
    event(out, JsonValue::object(std::move(e)));
  }
  out += "data: [DONE]\n\n";
  return out;
}

// Appends the error event and nothing else: held calls stay untold, and no "[DONE]" is written
// after it here.
void CustomCallStream::fail(std::string_view message, std::string& out) {
  std::string body;
  JsonWriter(body).begin_object().key("error").begin_object().member("message", message).member("type", "upstream_error").end_object().end_object();
  out.append("data: ").append(body).append("\n\n");
}

}  // namespace corvanth::api
