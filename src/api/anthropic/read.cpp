// Reading a Messages body into the internal request. The body is read as a
// generic JSON value, then mapped member by member; a member that cannot be
// mapped is refused with its path.
#include <fmt/format.h>

#include "api/anthropic/messages.hpp"
#include "api/chat/access.hpp"
#include "api/json/read.hpp"

namespace corvanth::api::anthropic {
namespace {

using namespace access;

// The text of a system prompt or a tool result: a string, or text blocks
// joined by newlines (other blocks are left out).
std::string joined_text(const JsonValue& v, const Path& path) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  std::string out;
  const JsonArray& blocks = list_of(v, path);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Path p = at(path, i);
    require_object(blocks[i], p);
    // The type is demanded of every block, even of one that is then skipped, so a block without it
    // refuses the whole body, at a path such as "system[1].type".
    if (text_of(required(blocks[i], "type", p), at(p, "type")) != "text") continue;
    // The newline goes in only once `out` holds text, so leading empty blocks leave no trace: the
    // texts "", "a", "b" give "a\nb", while "a", "", "b" give "a\n\nb".
    if (!out.empty()) out.push_back('\n');
    out += text_of(required(blocks[i], "text", p), at(p, "text"));
  }
  return out;
}

// Both kinds of source end up as one URL string. A base64 source is packed into a data URL without
// being decoded: media type "image/png" with data "QUJD" gives "data:image/png;base64,QUJD". Any
// other kind of source is refused at its `type`.
ContentPart image_part(const JsonValue& block, const Path& path) {
  const JsonValue& source = required(block, "source", path);
  const Path sp = at(path, "source");
  require_object(source, sp);
  const std::string& kind = text_of(required(source, "type", sp), at(sp, "type"));
  ContentPart part;
  part.type = ContentPart::Type::ImageUrl;
  if (kind == "base64") {
    part.image_url.url = "data:" + text_of(required(source, "media_type", sp), at(sp, "media_type")) + ";base64," +
                         text_of(required(source, "data", sp), at(sp, "data"));
  } else if (kind == "url") {
    part.image_url.url = text_of(required(source, "url", sp), at(sp, "url"));
  } else {
    refuse(at(sp, "type"), fmt::format("image sources of type '{}' cannot be translated", kind));
  }
  return part;
}

// Blocks that carry nothing a chat upstream could use: reasoning, and the
// calls and results of tools that only Anthropic runs.
bool dropped_block(std::string_view type) {
  // The suffix begins with an underscore, so "web_search_tool_result" matches but plain
  // "tool_result" does not: read_user handles that one itself, and in an assistant turn it is
  // refused.
  return type == "thinking" || type == "redacted_thinking" || type == "server_tool_use" ||
         type.ends_with("_tool_result");
}

// A message's content: a string becomes a message of `role` at once (true);
// otherwise on_block(block, path, type) is called for each block (false).
template <class F>
bool each_block(const JsonValue& content, const Path& path, Role role, std::vector<ChatMessage>& out,
                F&& on_block) {
  // An empty string makes a message too. Since the message is already in `out`, a caller that gets
  // true must not push the one it was building.
  if (const auto* s = content.get_if<std::string>()) {
    ChatMessage m;
    m.role = role;
    m.content = *s;
    out.push_back(std::move(m));
    return true;
  }
  const JsonArray& blocks = list_of(content, path);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Path p = at(path, i);
    require_object(blocks[i], p);
    on_block(blocks[i], p, text_of(required(blocks[i], "type", p), at(p, "type")));
  }
  return false;
}

// Tool messages are pushed to `out` during the walk, while texts and images wait in `parts` and
// follow as one user message. The blocks text "a", tool_result t1, text "b" thus give the tool
// message for t1 first, then a user message with "a" and "b".
void read_user(const JsonValue& content, const Path& path, std::vector<ChatMessage>& out) {
  std::vector<ContentPart> parts;
  const bool whole = each_block(content, path, Role::User, out, [&](const JsonValue& b, const Path& p,
                                                                     const std::string& type) {
    if (type == "text") {
      ContentPart part;
      part.text = text_of(required(b, "text", p), at(p, "text"));
      parts.push_back(std::move(part));
    } else if (type == "image") {
      parts.push_back(image_part(b, p));
    } else if (type == "tool_result") {
      // Tool results answer the assistant's calls, so they go first, each as
      // a tool message, in order.
      ChatMessage tool;
      tool.role = Role::Tool;
      tool.tool_call_id = text_of(required(b, "tool_use_id", p), at(p, "tool_use_id"));
      std::string text;
      // A result without content still makes a tool message, with empty text, so that its call
      // does not stay unanswered.
      if (const JsonValue* c = member(b, "content")) text = joined_text(*c, at(p, "content"));
      const JsonValue* is_error = member(b, "is_error");
      // Only a literal true marks the result as failed; a member of another type is passed over,
      // not refused. The prefix carries the mark inside the text: "no such file" becomes "Error:
      // no such file".
      if (is_error != nullptr && is_error->get_if<bool>() != nullptr && *is_error->get_if<bool>()) {
        text = "Error: " + text;
      }
      tool.content = std::move(text);
      out.push_back(std::move(tool));
    } else if (!dropped_block(type)) {
      refuse(at(p, "type"), fmt::format("content blocks of type '{}' cannot be translated", type));
    }
  });
  // A turn of nothing but tool results or dropped blocks, or an empty list, adds no user message.
  if (!whole && !parts.empty()) {
    ChatMessage user;
    user.role = Role::User;
    bool all_text = true;
    for (const ContentPart& part : parts) all_text = all_text && part.type == ContentPart::Type::Text;
    // A lone text is sent as a plain string. Two or more texts stay separate parts, as does
    // anything with an image.
    if (all_text && parts.size() == 1) {
      user.content = std::move(parts[0].text);
    } else {
      user.content = std::move(parts);
    }
    out.push_back(std::move(user));
  }
}

// The whole turn becomes one message: its texts are joined by newlines and its calls collected in
// order. Where a call stood between two texts is not kept: text "a", a call, text "b" give the
// content "a\nb" and one call.
void read_assistant(const JsonValue& content, const Path& path, std::vector<ChatMessage>& out) {
  ChatMessage m;
  m.role = Role::Assistant;
  std::string text;
  // Kept apart from text.empty() because an empty text block counts as text here: "" followed by
  // "a" gives "\na", and "" beside a call gives the content "" rather than null.
  bool has_text = false;
  const bool whole = each_block(content, path, Role::Assistant, out, [&](const JsonValue& b, const Path& p,
                                                                          const std::string& type) {
    if (type == "text") {
      if (has_text) text.push_back('\n');
      text += text_of(required(b, "text", p), at(p, "text"));
      has_text = true;
    } else if (type == "tool_use") {
      ToolCall call;
      call.id = text_of(required(b, "id", p), at(p, "id"));
      call.type = "function";
      call.function.name = text_of(required(b, "name", p), at(p, "name"));
      const JsonValue* input = member(b, "input");
      // The internal request holds arguments as JSON text, not as a value, so the input is
      // serialized again. An input that is absent or null becomes "{}".
      call.function.arguments = input != nullptr ? to_json(*input) : "{}";
      if (!m.tool_calls) m.tool_calls.emplace();
      m.tool_calls->push_back(std::move(call));
    } else if (!dropped_block(type)) {
      refuse(at(p, "type"), fmt::format("content blocks of type '{}' cannot be translated", type));
    }
  });
  if (whole) return;
  if (has_text) {
    m.content = std::move(text);
  } else {
    // Null content is used only beside calls. A turn with neither text nor calls, such as one of
    // thinking blocks alone, still makes a message, with empty content, so the assistant's turn
    // keeps its place.
    m.content = m.tool_calls ? MessageContent(NoContent::Null) : MessageContent(std::string());
  }
  out.push_back(std::move(m));
}

void read_tools(const JsonValue& v, MessagesRequest& r) {
  const JsonArray& tools = list_of(v, "tools");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Path p = at("tools", i);
    const JsonValue& t = tools[i];
    require_object(t, p);
    const JsonValue* type = member(t, "type");
    // A tool with no type, or a null one, is a custom tool. The text_of call also refuses a type
    // that is not a string, and the fallback below, which dereferences the type when there is no
    // usable name, relies on that check.
    if (type != nullptr && text_of(*type, at(p, "type")) != "custom") {
      const JsonValue* name = member(t, "name");
      r.dropped_tools.push_back(name != nullptr && name->get_if<std::string>() ? *name->get_if<std::string>()
                                                                                : *type->get_if<std::string>());
      continue;
    }
    Tool tool;
    tool.type = "function";
    tool.function.name = text_of(required(t, "name", p), at(p, "name"));
    if (const JsonValue* d = member(t, "description")) tool.function.description = text_of(*d, at(p, "description"));
    tool.function.parameters = required(t, "input_schema", p);
    require_object(tool.function.parameters, at(p, "input_schema"));
    // The list is created with the first translated tool, so it stays unset for "tools": [] and
    // for a list of dropped tools alone. translate tests exactly this before it reads the tool
    // choice.
    if (!r.chat.tools) r.chat.tools.emplace();
    r.chat.tools->push_back(std::move(tool));
  }
}

// "auto" and "none" keep their words, "any" becomes "required", and "tool" becomes an object
// naming the function. The name is not compared with the tools that were translated.
void read_tool_choice(const JsonValue& v, ChatCompletionRequest& chat) {
  require_object(v, "tool_choice");
  const std::string& type = text_of(required(v, "type", "tool_choice"), "tool_choice.type");
  if (type == "auto" || type == "none") {
    chat.tool_choice = ToolChoice(type);
  } else if (type == "any") {
    chat.tool_choice = ToolChoice(std::string("required"));
  } else if (type == "tool") {
    ToolChoiceObject named;
    named.type = "function";
    named.function.name = text_of(required(v, "name", "tool_choice"), "tool_choice.name");
    chat.tool_choice = ToolChoice(std::move(named));
  } else {
    refuse("tool_choice.type", fmt::format("unknown tool choice '{}'", type));
  }
  const JsonValue* serial = member(v, "disable_parallel_tool_use");
  // The sense is turned round: disabling parallel use, when true, becomes parallel_tool_calls
  // false. When it is false or absent, nothing is added and the upstream's default stands.
  if (serial != nullptr && serial->get_if<bool>() != nullptr && *serial->get_if<bool>()) {
    chat.extra.push_back({"parallel_tool_calls", JsonValue(false)});
  }
}

// Refusals leave this function as thrown exceptions, so it has to run inside access::mapped. The
// first misfit ends the reading. The empty path stands for the root and adds no dot, so a missing
// model is reported at "model".
MessagesRequest translate(const JsonValue& root, Body kind) {
  require_object(root, "");
  MessagesRequest r;
  ChatCompletionRequest& chat = r.chat;
  chat.model = text_of(required(root, "model", ""), "model");
  if (kind == Body::Create) {
    const JsonValue& max = required(root, "max_tokens", "");
    // Only the unsigned alternative is accepted, so -1 and 1.5 are refused, and the range check
    // keeps the cast to 32 bits from wrapping: 4294967296 would otherwise become 0. Zero passes. A
    // count_tokens body's max_tokens is not looked at.
    const auto* n = max.get_if<std::uint64_t>();
    if (n == nullptr || *n > 0xffffffffu) refuse("max_tokens", "expected an integer from 0 to 4294967295");
    chat.max_tokens = static_cast<std::uint32_t>(*n);
  }
  // Pushed before the loop over the turns, so the system prompt is the first message.
  if (const JsonValue* system = member(root, "system")) {
    ChatMessage m;
    m.role = Role::System;
    m.content = joined_text(*system, "system");
    chat.messages.push_back(std::move(m));
  }
  const JsonArray& messages = list_of(required(root, "messages", ""), "messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Path p = at("messages", i);
    require_object(messages[i], p);
    const std::string& role = text_of(required(messages[i], "role", p), at(p, "role"));
    const JsonValue& content = required(messages[i], "content", p);
    if (role == "user") {
      read_user(content, at(p, "content"), chat.messages);
    } else if (role == "assistant") {
      read_assistant(content, at(p, "content"), chat.messages);
    } else if (role == "system") {
      // A system turn among the others (the SDK's SystemMessageParam; Claude
      // Code sends them): a system message where it stands.
      ChatMessage m;
      m.role = Role::System;
      m.content = joined_text(content, at(p, "content"));
      chat.messages.push_back(std::move(m));
    } else {
      refuse(at(p, "role"), fmt::format("unknown role '{}', expected 'user', 'assistant' or 'system'", role));
    }
  }
  if (const JsonValue* t = member(root, "temperature")) chat.temperature = float_of(*t, "temperature");
  if (const JsonValue* t = member(root, "top_p")) chat.top_p = float_of(*t, "top_p");
  if (const JsonValue* k = member(root, "top_k")) {
    // Called only for the refusal it throws; the converted number is discarded and the JSON value
    // itself is passed on, so a large integer is not rounded through a double.
    number_of(*k, "top_k");
    chat.extra.push_back({"top_k", *k});
  }
  if (const JsonValue* s = member(root, "stop_sequences")) {
    std::vector<std::string> stops;
    const JsonArray& list = list_of(*s, "stop_sequences");
    for (std::size_t i = 0; i < list.size(); ++i) stops.push_back(text_of(list[i], at("stop_sequences", i)));
    // One sequence still travels as a list of one. An empty list leaves `stop` unset rather than
    // sending an empty list upstream.
    if (!stops.empty()) chat.stop = Stop(std::move(stops));
  }
  if (const JsonValue* s = member(root, "stream")) {
    const auto* b = s->get_if<bool>();
    if (b == nullptr) wrong("stream", *s, "a boolean");
    chat.stream = *b;
  }
  // Has to come before the tool choice, which is read only if this call has filled chat.tools.
  if (const JsonValue* t = member(root, "tools")) read_tools(*t, r);
  // Chat upstreams refuse a tool choice without tools (Claude Code sends
  // "tools": [] when tools are off, and server tools are left out).
  if (const JsonValue* c = member(root, "tool_choice"); c != nullptr && chat.tools) read_tool_choice(*c, chat);
  // Comes after the last push to `extra`, so that both top_k and parallel_tool_calls go through
  // it.
  normalize_members(chat.extra);
  return r;
}

}  // namespace

Result<MessagesRequest, ReadError> read_messages_request(std::string_view body, Body kind) {
  auto root = read_json(body);
  if (!root) return fail(std::move(root).error());
  // The mapping turns a thrown refusal into a ReadError with its path, while a syntax error has
  // already returned above with the reader's own error.
  return access::mapped<MessagesRequest>([&] { return translate(*root, kind); });
}

namespace {

// The counts a `usage` object says, merged into `u`. Messages counts the
// cache reads and writes apart from `input_tokens`; the gateway's input
// holds them, so a member that changes either one changes the input.
void read_counts(const JsonValue& usage, TokenUsage& u) {
  const auto count = [&](std::string_view key) { return access::optional_count(&usage, key); };
  const auto plain = count("input_tokens");
  const auto written = count("cache_creation_input_tokens");
  const auto read = count("cache_read_input_tokens");
  if (plain || written || read) {
    // Taken before the cache counts are overwritten, since it is worked out from the old ones.
    // After input 10, written 5, read 100, the total is 115 and this is 10; if a later event then
    // says only read 120, the new total is 10 + 5 + 120 = 135.
    const std::uint64_t before = u.uncached_input();
    if (written) u.cache_write = written;
    if (read) u.cache_read = read;
    // With cache counts alone and no input known so far, the input stays unset instead of passing
    // off the cache counts as the whole.
    if (plain || u.input) u.input = plain.value_or(before) + u.cache_write.value_or(0) + u.cache_read.value_or(0);
  }
  if (auto out = count("output_tokens")) u.output = out;
  if (auto thinking = access::optional_count(usage.find("output_tokens_details"), "thinking_tokens")) u.reasoning = thinking;
}

}  // namespace

TokenUsage answer_usage(std::string_view body) {
  TokenUsage u;
  auto parsed = read_json(body);
  // A body that is not JSON yields empty counts, not an error.
  if (!parsed) return u;
  if (const JsonValue* usage = parsed->find("usage")) read_counts(*usage, u);
  return u;
}

bool event_usage(std::string_view payload, TokenUsage& u) {
  // A plain text search spares most events, the content deltas above all, a JSON parse. A delta
  // whose text happens to contain "usage" is merely parsed in vain: its type matches no branch
  // below and the counts stay as they were.
  if (payload.find("usage") == std::string_view::npos) {
    // message_stop carries no usage; it ends the stream.
    const std::size_t type = payload.find("\"type\"");
    // Looks at 32 bytes from the first "type" key. The compact form, "type":"message_stop", takes
    // 21 of them, which leaves 11 for spaces around the colon.
    return type != std::string_view::npos && payload.substr(type, 32).find("\"message_stop\"") != std::string_view::npos;
  }
  auto parsed = read_json(payload);
  if (!parsed) return false;
  const JsonValue* type = parsed->find("type");
  const std::string* name = type == nullptr ? nullptr : type->get_if<std::string>();
  if (name == nullptr) return false;
  if (*name == "message_stop") return true;
  // The counts sit under `message` in message_start but at the top level in message_delta. For
  // other events this stays null and nothing is merged.
  const JsonValue* usage = nullptr;
  if (*name == "message_start") {
    const JsonValue* message = parsed->find("message");
    usage = message == nullptr ? nullptr : message->find("usage");
  } else if (*name == "message_delta") {
    usage = parsed->find("usage");
  }
  if (usage != nullptr) read_counts(*usage, u);
  return false;
}

}  // namespace corvanth::api::anthropic
