// Writing a chat request: compact, members in their fixed order, absent
// optionals left out, then the unknown members kept in `extra`.
#include "api/chat/request.hpp"
#include "api/chat/access.hpp"
#include "api/json/read.hpp"
#include "api/json/writer.hpp"
#include "common/utf8.hpp"

namespace corvanth::api {
namespace {

// Serializes a chat request as JSON, and reads what comes back: completions, token usage and error
// bodies. write_chat_request reserves room and hands the request to Writer, whose request() walks
// it through message(), part() and tool(), all sharing one JsonWriter, so the order of calls is
// the order of members. The Rewrite is applied only while writing; the request stays untouched.
// The free functions at the end come in pairs that must agree: freeform_arguments wraps what
// freeform_input unwraps, and content_text_size predicts the length content_text builds.
class Writer {
 public:
  Writer(std::string& out, const Rewrite& rewrite) : j_(out), rewrite_(rewrite) {}

  JsonWriter& key(std::string_view k) { return j_.plain_key(k); }  // our own names need no escaping
  void open() { j_.begin_object(); }
  void close() { j_.end_object(); }
  template <class T, class F>
  void list(const std::vector<T>& items, F&& write_item) {
    j_.begin_array();
    for (const T& item : items) write_item(item);
    j_.end_array();
  }
  // These names come from the request, not from this code, so they go through the escaping key()
  // and not plain_key().
  void extra(const Extra& members) {
    for (const JsonMember& m : members) j_.key(m.key).value(m.value);
  }

  void request(const ChatCompletionRequest& r) {
    open();
    key("model");
    j_.string(rewrite_.model ? *rewrite_.model : std::string_view(r.model));
    key("messages");
    // `messages` in the rewrite holds positions in r.messages: {0, 3} writes the first and fourth
    // message only. Null means the whole conversation, while an empty list writes an empty array.
    // Positions are not range-checked here.
    if (rewrite_.messages != nullptr) {
      list(*rewrite_.messages, [&](std::size_t i) { message(r.messages[i]); });
    } else {
      list(r.messages, [&](const ChatMessage& m) { message(m); });
    }
    // The tests below ask whether a value is present, not whether it is nonzero, so an explicit
    // temperature of 0 or stream of false is still written.
    if (r.temperature) key("temperature").f32(*r.temperature);
    if (r.top_p) key("top_p").f32(*r.top_p);
    if (r.max_tokens) key("max_tokens").u64(*r.max_tokens);
    if (r.stream) key("stream").boolean(*r.stream);
    if (r.stream_options) {
      key("stream_options");
      open();
      key("include_usage");
      j_.boolean(r.stream_options->include_usage);
      close();
    }
    if (r.tools) {
      key("tools");
      list(*r.tools, [&](const Tool& t) { tool(t); });
    }
    if (r.tool_choice) {
      key("tool_choice");
      if (const auto* mode = std::get_if<std::string>(&*r.tool_choice)) {
        j_.string(*mode);
      } else {
        const auto& named = std::get<ToolChoiceObject>(*r.tool_choice);
        // A named custom tool gives {"type":"custom","custom":{"name":"x"}}, or
        // {"type":"function","function":{"name":"x"}} when custom tools go out as functions. This
        // must follow the same switch as tool(), or the choice would name a tool in a form that
        // was not offered.
        const bool custom = named.type == "custom";
        open();
        key("type");
        j_.string(custom && as_functions() ? "function" : named.type);
        key(custom && !as_functions() ? "custom" : "function");
        open();
        key("name");
        j_.string(named.function.name);
        close();
        close();
      }
    }
    if (r.stop) {
      key("stop");
      if (const auto* one = std::get_if<std::string>(&*r.stop)) {
        j_.string(*one);
      } else {
        list(std::get<std::vector<std::string>>(*r.stop), [&](const std::string& s) { j_.string(s); });
      }
    }
    extra(r.extra);
    close();
  }

  void message(const ChatMessage& m) {
    open();
    // Only the written name changes; m.role stays Developer, so the same message can be written
    // again under another rewrite.
    const bool as_system = m.role == Role::Developer && rewrite_.roles == RoleNames::SystemForDeveloper;
    key("role").plain_string(role_name(as_system ? Role::System : m.role));
    // Content has three forms: a string, a list of parts, or none. None is split again:
    // NoContent::Null writes an explicit null, and otherwise the member is left out altogether.
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      key("content");
      j_.string(*text);
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
      key("content");
      list(*parts, [&](const ContentPart& p) { part(p); });
    } else if (std::get<NoContent>(m.content) == NoContent::Null) {
      key("content");
      j_.null();
    }
    // The comma joins key and value into one statement, so the `if` governs both; a semicolon
    // there would write the value unconditionally.
    if (m.name) key("name"), j_.string(*m.name);
    if (m.tool_call_id) key("tool_call_id"), j_.string(*m.tool_call_id);
    if (m.tool_calls) {
      key("tool_calls");
      list(*m.tool_calls, [&](const ToolCall& c) {
        open();
        key("id");
        j_.string(c.id);
        key("type");
        // A custom call carries raw text as `input`. Written as a function, that text is wrapped
        // first: ls becomes the object {"input":"ls"}, which string() then escapes again, because
        // `arguments` is a JSON string holding JSON.
        if (is_custom(c) && !as_functions()) {
          j_.string(c.type);
          key("custom");
          open();
          key("name");
          j_.string(c.function.name);
          key("input");
          j_.string(c.function.arguments);
        } else {
          j_.string(is_custom(c) ? "function" : c.type);
          key("function");
          open();
          key("name");
          j_.string(c.function.name);
          key("arguments");
          j_.string(is_custom(c) ? freeform_arguments(c.function.arguments) : c.function.arguments);
        }
        // Closes the inner object that either branch opened; the next close ends the call itself.
        close();
        close();
      });
    }
    extra(m.extra);
    close();
  }

  void part(const ContentPart& p) {
    open();
    key("type");
    if (p.type == ContentPart::Type::Text) {
      j_.plain_string("text");
      key("text");
      j_.string(p.text);
    } else {
      j_.plain_string("image_url");
      key("image_url");
      open();
      key("url");
      j_.string(p.image_url.url);
      if (p.image_url.detail) key("detail"), j_.string(*p.image_url.detail);
      close();
    }
    close();
  }

  void tool(const Tool& t) {
    open();
    key("type");
    if (is_custom(t) && !as_functions()) {
      j_.string(t.type);
      key("custom");
      open();
      key("name");
      j_.string(t.function.name);
      if (t.function.description) key("description"), j_.string(*t.function.description);
      // `format` is written only in this native form; the function form below leaves it out.
      if (t.format) key("format"), j_.value(*t.format);
      close();
      close();
      return;
    }
    // A function tool; a custom tool as the function whose one string
    // argument is its freeform input.
    j_.string(is_custom(t) ? std::string_view("function") : std::string_view(t.type));
    key("function");
    open();
    key("name");
    j_.string(t.function.name);
    if (is_custom(t)) {
      // The hint follows the tool's own description after a blank line, or stands alone when there
      // is none, so the member is present for every custom tool sent as a function.
      std::string description = t.function.description.value_or("");
      if (!description.empty()) description += "\n\n";
      description += kFreeformHint;
      key("description");
      j_.string(description);
      key("parameters");
      // raw() is given finished JSON, so the constant must itself be a valid schema object.
      j_.raw(kFreeformParameters);
    } else {
      if (t.function.description) key("description"), j_.string(*t.function.description);
      key("parameters");
      j_.value(t.function.parameters);
    }
    close();
    close();
  }

 private:
  bool as_functions() const { return rewrite_.custom_tools_as_functions; }

  JsonWriter j_;
  // Held by reference, so the Rewrite must outlive the Writer.
  const Rewrite& rewrite_;
};

}  // namespace

std::string freeform_arguments(std::string_view input) {
  std::string out;
  JsonWriter(out).begin_object().member("input", input).end_object();
  return out;
}

// Arguments that do not parse, or hold no string `input`, are returned as they came, so a model
// that ignored the wrapper still has its text delivered.
std::string freeform_input(std::string_view arguments) {
  if (auto parsed = read_json(arguments)) {
    if (const std::string* input = access::string_member(*parsed, "input")) return *input;
  }
  return std::string(arguments);
}

std::string_view role_name(Role r) {
  switch (r) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
    case Role::Developer: return "developer";
  }
  return "user";
}

namespace {
// Only a reservation hint: a wrong guess costs a regrowth or some spare memory, never output. Tool
// schemas are not measured but taken as 512 bytes each.
std::size_t estimated_size(const ChatCompletionRequest& r) {
  std::size_t n = 256 + r.model.size();
  for (const ChatMessage& m : r.messages) {
    n += 64 + content_text_size(m.content) + (m.content.index() == 1 ? 64 : 0);
    if (m.tool_calls) {
      for (const ToolCall& c : *m.tool_calls) n += 96 + c.id.size() + c.function.name.size() + c.function.arguments.size();
    }
  }
  if (r.tools) n += r.tools->size() * 512;
  // Escapes add a little; a tenth more avoids most regrowth.
  return n + n / 10;
}
}  // namespace

void write_chat_request(std::string& out, const ChatCompletionRequest& request, const Rewrite& rewrite) {
  out.reserve(out.size() + estimated_size(request));
  Writer(out, rewrite).request(request);
}

std::string write_chat_request(const ChatCompletionRequest& request, const Rewrite& rewrite) {
  std::string out;
  write_chat_request(out, request, rewrite);
  return out;
}

// `names` supplies the member names that vary between callers; the three detail counters have
// fixed names. A response without `usage` gives a default TokenUsage.
TokenUsage read_usage(const JsonValue& response, const UsageNames& names) {
  TokenUsage u;
  const JsonValue* usage = response.find("usage");
  if (usage == nullptr) return u;
  const auto count = access::optional_count;
  u.input = count(usage, names.input);
  u.output = count(usage, names.output);
  const JsonValue* in = usage->find(names.input_details);
  u.cache_read = count(in, "cached_tokens");
  u.cache_write = count(in, "cache_write_tokens");
  u.reasoning = count(usage->find(names.output_details), "reasoning_tokens");
  return u;
}

// Counts one token per two bytes, rounded up, with 200 bytes added per message. A lone message
// "hello" gives 205 bytes and so 103 tokens; an empty request still gives 1.
std::uint64_t estimate_input_tokens(const ChatCompletionRequest& request) {
  std::uint64_t bytes = 0;
  for (const ChatMessage& m : request.messages) {
    bytes += content_text_size(m.content) + 200;
    if (m.tool_calls) {
      for (const ToolCall& c : *m.tool_calls) bytes += c.function.name.size() + c.function.arguments.size();
    }
  }
  if (request.tools) {
    for (const Tool& t : *request.tools) {
      bytes += t.function.name.size() + t.function.description.value_or("").size() + to_json(t.function.parameters).size();
    }
  }
  return std::max<std::uint64_t>(1, (bytes + 1) / 2);
}

std::size_t content_text_size(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->size();
  const auto* parts = std::get_if<std::vector<ContentPart>>(&content);
  if (parts == nullptr) return 0;
  std::size_t n = 0, texts = 0;
  for (const ContentPart& p : *parts) {
    if (p.type != ContentPart::Type::Text) continue;
    n += p.text.size();
    ++texts;
  }
  // One newline goes between text parts, so texts of 3, 0 and 4 bytes give 7 + 3 - 1 = 9. The zero
  // case is apart because the unsigned subtraction would wrap.
  return texts == 0 ? 0 : n + texts - 1;
}

std::string content_text(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  const auto* parts = std::get_if<std::vector<ContentPart>>(&content);
  if (parts == nullptr) return {};
  std::string out;
  out.reserve(content_text_size(content));
  // A flag rather than out.empty(), so that an empty first part still gets its newline and the
  // length matches content_text_size.
  bool first = true;
  for (const ContentPart& p : *parts) {
    if (p.type != ContentPart::Type::Text) continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append(p.text);
  }
  return out;
}

// Reads the first choice only, and gives none unless it has a message object. The names and
// arguments of the calls are views into `completion`, which must therefore outlive the result.
std::optional<access::Completion> access::read_completion(const JsonValue& completion) {
  const JsonValue* choices = completion.find("choices");
  const JsonArray* list = choices == nullptr ? nullptr : choices->get_if<JsonArray>();
  if (list == nullptr || list->empty()) return std::nullopt;
  const JsonValue& choice = list->front();
  const JsonValue* message = choice.find("message");
  if (message == nullptr || message->get_if<JsonObject>() == nullptr) return std::nullopt;
  // The finish reason starts as "stop" and is replaced only by a string, so a null or missing one
  // reads as a normal end.
  Completion c{choice, string_member(completion, "id"), string_member(completion, "model"), "stop", {}, {}, {},
               read_usage(completion)};
  if (const std::string* finish = string_member(choice, "finish_reason")) c.finish = *finish;
  if (const std::string* r = string_member(*message, "reasoning_content")) c.reasoning = *r;
  if (const std::string* text = string_member(*message, "content")) c.text = *text;
  if (const JsonValue* calls = message->find("tool_calls"); calls != nullptr && calls->get_if<JsonArray>()) {
    for (const JsonValue& call : *calls->get_if<JsonArray>()) {
      const JsonValue* fn = call.find("function");
      if (fn == nullptr) continue;
      const std::string* name = string_member(*fn, "name");
      const std::string* arguments = string_member(*fn, "arguments");
      // A missing name becomes empty and missing arguments become "{}"; only a call without
      // `function` is skipped.
      c.calls.push_back({string_member(call, "id"), name != nullptr ? std::string_view(*name) : "",
                         arguments != nullptr ? std::string_view(*arguments) : "{}"});
    }
  }
  return c;
}

// Always writes an object: arguments that are cut short, or parse to something else such as [1],
// become {}.
void access::write_arguments_object(JsonWriter& j, std::string_view arguments) {
  auto parsed = read_json(arguments);
  if (parsed && parsed->get_if<JsonObject>() != nullptr) {
    j.value(*parsed);
  } else {
    j.raw("{}");
  }
}

// Tries error.message, then `error` as a bare string, then a top-level `message`. {"error":"busy"}
// gives "busy"; a body matching none of these, such as an HTML page, is quoted as an excerpt.
std::string access::upstream_error_message(std::string_view body) {
  if (auto parsed = read_json(body)) {
    if (const JsonValue* e = parsed->find("error")) {
      if (const std::string* m = string_member(*e, "message")) return *m;
      if (const auto* text = e->get_if<std::string>()) return *text;
    }
    if (const std::string* m = string_member(*parsed, "message")) return *m;
  }
  std::string text = ascii_excerpt(body, 2000);
  return text.empty() ? std::string("upstream error") : text;
}

}  // namespace corvanth::api
