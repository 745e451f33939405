// Reading a Responses body into the internal request, member by member over
// the generic JSON value; a member that cannot be mapped is refused with its
// path.
#include <fmt/format.h>

#include "api/chat/access.hpp"
#include "api/json/writer.hpp"
#include "api/json/read.hpp"
#include "api/responses/responses.hpp"

namespace corvanth::api::responses {
namespace {

using namespace access;

// Helpers that walk the parsed body and fill one ResponsesRequest, throwing a Refusal at the first
// member that does not fit. read_responses_request parses the text and runs translate inside
// access::mapped, which turns that Refusal into a Data ReadError, so a half-filled request never
// leaves. translate puts the instructions first and then lets read_item append to the same message
// list in input order, because grouping calls depends on what was appended last. Tools are read
// before tool_choice and parallel_tool_calls, which count only if at least one tool was kept.
Role role_of(const std::string& role, const Path& path) {
  if (role == "user") return Role::User;
  if (role == "assistant") return Role::Assistant;
  if (role == "system") return Role::System;
  if (role == "developer") return Role::Developer;
  refuse(path, fmt::format("unknown role '{}'", role));
}

// A message item's content: a string, or input_text / output_text /
// input_image parts.
MessageContent content_of(const JsonValue& v, const Path& path) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  const JsonArray& parts = list_of(v, path);
  std::vector<ContentPart> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Path p = at(path, i);
    require_object(parts[i], p);
    const std::string& type = text_of(required(parts[i], "type", p), at(p, "type"));
    ContentPart part;
    if (type == "input_text" || type == "output_text" || type == "text") {
      part.text = text_of(required(parts[i], "text", p), at(p, "text"));
    } else if (type == "input_image") {
      part.type = ContentPart::Type::ImageUrl;
      part.image_url.url = text_of(required(parts[i], "image_url", p), at(p, "image_url"));
      if (const JsonValue* d = member(parts[i], "detail")) part.image_url.detail = text_of(*d, at(p, "detail"));
    } else if (type == "refusal") {
      // An earlier refusal by the model is carried on as ordinary text.
      part.text = text_of(required(parts[i], "refusal", p), at(p, "refusal"));
    } else {
      refuse(at(p, "type"), fmt::format("content parts of type '{}' cannot be translated", type));
    }
    out.push_back(std::move(part));
  }
  // Content made of text alone collapses into one string, its parts joined by newlines: "a" and
  // "b" become "a\nb", and an empty list becomes an empty string. A single image keeps the whole
  // list of parts, in order.
  bool all_text = true;
  for (const ContentPart& part : out) all_text = all_text && part.type == ContentPart::Type::Text;
  if (all_text) {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) text += (i == 0 ? "" : "\n") + out[i].text;
    return text;
  }
  return out;
}

// The assistant message that collects consecutive calls.
ChatMessage& calling_message(std::vector<ChatMessage>& messages) {
  // Only a last message that already carries calls is extended, so an assistant text message just
  // before a call stays separate. Two calls followed by their two outputs become one assistant
  // message with both calls, then two tool messages. The returned reference points into the vector
  // and holds only until the next push_back.
  if (messages.empty() || messages.back().role != Role::Assistant || !messages.back().tool_calls) {
    ChatMessage m;
    m.role = Role::Assistant;
    m.content = NoContent::Null;
    m.tool_calls.emplace();
    messages.push_back(std::move(m));
  }
  return messages.back();
}

// Appends what one input item stands for: a message, a call added to the current calling message,
// or a tool result. A reasoning item appends nothing, so calls on either side of it still land in
// the same assistant message.
void read_item(const JsonValue& item, const Path& path, std::vector<ChatMessage>& out) {
  require_object(item, path);
  const JsonValue* type_value = member(item, "type");
  // An item whose type is absent or null is read as a message.
  const std::string type = type_value != nullptr ? text_of(*type_value, at(path, "type")) : "message";
  if (type == "message") {
    ChatMessage m;
    m.role = role_of(text_of(required(item, "role", path), at(path, "role")), at(path, "role"));
    m.content = content_of(required(item, "content", path), at(path, "content"));
    out.push_back(std::move(m));
  } else if (type == "function_call" || type == "custom_tool_call") {
    ToolCall call;
    call.id = text_of(required(item, "call_id", path), at(path, "call_id"));
    call.type = "function";
    call.function.name = text_of(required(item, "name", path), at(path, "name"));
    if (type == "function_call") {
      call.function.arguments = text_of(required(item, "arguments", path), at(path, "arguments"));
    } else {
      // The freeform input as the one string argument of its function tool.
      call.function.arguments = freeform_arguments(text_of(required(item, "input", path), at(path, "input")));
    }
    calling_message(out).tool_calls->push_back(std::move(call));
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    ChatMessage m;
    m.role = Role::Tool;
    m.tool_call_id = text_of(required(item, "call_id", path), at(path, "call_id"));
    const JsonValue& output = required(item, "output", path);
    m.content = output.get_if<std::string>() != nullptr ? MessageContent(*output.get_if<std::string>())
                                                         : content_of(output, at(path, "output"));
    out.push_back(std::move(m));
  } else if (type != "reasoning") {
    // Reached by any type not handled above except reasoning, so an unknown item fails the request
    // instead of vanishing from the conversation.
    refuse(at(path, "type"), fmt::format("input items of type '{}' cannot be translated", type));
  }
}

// Function and custom tools both end up as function tools in chat.tools; other types are only
// noted in dropped_tools.
void read_tools(const JsonValue& v, ResponsesRequest& r) {
  const JsonArray& tools = list_of(v, "tools");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Path p = at("tools", i);
    require_object(tools[i], p);
    const std::string& type = text_of(required(tools[i], "type", p), at(p, "type"));
    Tool tool;
    tool.type = "function";
    if (type == "function") {
      tool.function.name = text_of(required(tools[i], "name", p), at(p, "name"));
      if (const JsonValue* d = member(tools[i], "description")) tool.function.description = text_of(*d, at(p, "description"));
      const JsonValue* params = member(tools[i], "parameters");
      // A function without parameters, or with null ones, gets an empty object.
      tool.function.parameters = params != nullptr ? *params : JsonValue::object({});
    } else if (type == "custom") {
      tool.function.name = text_of(required(tools[i], "name", p), at(p, "name"));
      std::string description;
      if (const JsonValue* d = member(tools[i], "description")) description = text_of(*d, at(p, "description"));
      // The hint follows the tool's own description after a blank line, or stands alone when there
      // is none.
      tool.function.description = description + (description.empty() ? "" : "\n\n") + std::string(kFreeformHint);
      // The result is dereferenced unchecked, so kFreeformParameters must stay valid JSON.
      tool.function.parameters = *read_json(kFreeformParameters);
      // The answer writers look names up here to tell a custom call from a function call once both
      // have become functions.
      r.custom_tools.push_back(tool.function.name);
    } else if (type == "namespace") {
      // A group of tools under one name: the calls of its members are
      // written in a form chat completions has no place for.
      const JsonValue* name = member(tools[i], "name");
      r.dropped_tools.push_back("namespace:" + (name != nullptr ? text_of(*name, at(p, "name")) : std::string()));
      continue;
    } else {
      r.dropped_tools.push_back(type);
      continue;
    }
    // Created only for the first tool kept. If every tool was dropped, the list stays unset and
    // translate skips tool_choice.
    if (!r.chat.tools) r.chat.tools.emplace();
    r.chat.tools->push_back(std::move(tool));
  }
}

void read_tool_choice(const JsonValue& v, ChatCompletionRequest& chat) {
  if (const auto* mode = v.get_if<std::string>()) {
    // The mode string is passed on as it came, without a check against known modes.
    chat.tool_choice = ToolChoice(*mode);
    return;
  }
  require_object(v, "tool_choice");
  const std::string& type = text_of(required(v, "type", "tool_choice"), "tool_choice.type");
  if (type != "function" && type != "custom") return;  // a hosted tool: nothing to choose here
  ToolChoiceObject named;
  // A custom choice is named as a function too, matching how read_tools rewrote the tool itself.
  named.type = "function";
  named.function.name = text_of(required(v, "name", "tool_choice"), "tool_choice.name");
  chat.tool_choice = ToolChoice(std::move(named));
}

ResponsesRequest translate(const JsonValue& root) {
  // The empty path makes refusals name top-level members bare, as "model" and not ".model".
  require_object(root, "");
  ResponsesRequest r;
  ChatCompletionRequest& chat = r.chat;
  chat.model = text_of(required(root, "model", ""), "model");
  // Only the presence of an id is recorded; its type is not checked, and null counts as absent.
  r.continues_response = member(root, "previous_response_id") != nullptr;
  if (const JsonValue* i = member(root, "instructions")) {
    ChatMessage m;
    m.role = Role::System;
    m.content = text_of(*i, "instructions");
    chat.messages.push_back(std::move(m));
  }
  const JsonValue& input = required(root, "input", "");
  if (const auto* s = input.get_if<std::string>()) {
    ChatMessage m;
    m.role = Role::User;
    m.content = *s;
    chat.messages.push_back(std::move(m));
  } else {
    const JsonArray& items = list_of(input, "input");
    for (std::size_t i = 0; i < items.size(); ++i) read_item(items[i], at("input", i), chat.messages);
  }
  if (const JsonValue* t = member(root, "max_output_tokens")) {
    const auto* n = t->get_if<std::uint64_t>();
    // Anything not held as an unsigned integer is refused, as is 4294967296, one past the limit,
    // so the cast below cannot lose bits.
    if (n == nullptr || *n > 0xffffffffu) refuse("max_output_tokens", "expected an integer from 0 to 4294967295");
    chat.max_tokens = static_cast<std::uint32_t>(*n);
  }
  if (const JsonValue* t = member(root, "temperature")) chat.temperature = float_of(*t, "temperature");
  if (const JsonValue* t = member(root, "top_p")) chat.top_p = float_of(*t, "top_p");
  if (const JsonValue* s = member(root, "stream")) {
    const auto* b = s->get_if<bool>();
    if (b == nullptr) wrong("stream", *s, "a boolean");
    chat.stream = *b;
  }
  if (const JsonValue* t = member(root, "tools")) read_tools(*t, r);
  // Without a kept tool both members are passed over unread, so even a wrongly typed one is not
  // refused.
  if (chat.tools) {
    if (const JsonValue* c = member(root, "tool_choice")) read_tool_choice(*c, chat);
    if (const JsonValue* p = member(root, "parallel_tool_calls")) {
      const auto* b = p->get_if<bool>();
      if (b == nullptr) wrong("parallel_tool_calls", *p, "a boolean");
      chat.extra.push_back({"parallel_tool_calls", JsonValue(*b)});
    }
  }
  normalize_members(chat.extra);
  return r;
}

}  // namespace

Result<ResponsesRequest, ReadError> read_responses_request(std::string_view body) {
  auto root = read_json(body);
  // Text that does not parse returns the parser's own error; only mapping failures go through
  // mapped.
  if (!root) return fail(std::move(root).error());
  return access::mapped<ResponsesRequest>([&] { return translate(*root); });
}

}  // namespace corvanth::api::responses
