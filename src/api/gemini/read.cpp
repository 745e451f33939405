// Reading a generateContent body into the internal request. The body is read
// as a generic JSON value, then mapped member by member; a member that
// cannot be mapped is refused with its path.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "api/gemini/gemini.hpp"
#include "api/chat/access.hpp"
#include "api/json/read.hpp"

namespace corvanth::api::gemini {
namespace {

using namespace access;

// The parts' text joined by newlines: a system instruction (a Content, or
// a bare string as some clients send it).
std::string instruction_text(const JsonValue& v, const Path& path) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  require_object(v, path);
  std::string out;
  const JsonValue* parts = member(v, "parts");
  if (parts == nullptr) return out;
  const Path pp = at(path, "parts");
  const JsonArray& list = list_of(*parts, pp);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Path p = at(pp, i);
    require_object(list[i], p);
    const JsonValue* text = member(list[i], "text");
    if (text == nullptr) continue;
    // Tests the text so far, not the part's position, so leading empty parts add no newline: "",
    // "a", "b" gives "a\nb".
    if (!out.empty()) out.push_back('\n');
    out += text_of(*text, at(p, "text"));
  }
  return out;
}

// Only a JSON true counts; a missing member, a null or the string "true" does not.
bool is_true(const JsonValue* v) { return v != nullptr && v->get_if<bool>() != nullptr && *v->get_if<bool>(); }

// Parts that carry nothing a chat upstream could use: the code Gemini ran
// for its own code-execution tool, and what it gave.
bool dropped_part(const JsonValue& part) {
  return member(part, "executableCode") != nullptr || member(part, "codeExecutionResult") != nullptr;
}

// The function calls of the conversation so far, to match responses to:
// a response with an id answers that call; one without, the earliest call
// of its name not yet answered.
// Each call is looked at a bounded number of times, whatever the number of
// calls and responses.
struct Calls {
  struct Made {
    std::string id;
    bool answered = false;
  };
  // Calls in the order they were made. The maps below hold positions in this vector, not pointers,
  // because push_back may move its elements.
  std::vector<Made> made;
  // A list per id, since nothing stops a conversation from using one id for several calls.
  std::unordered_map<std::string, std::vector<std::size_t>> unanswered_by_id;
  // Per name, the calls in order; `next` is where the earliest one not yet
  // answered may be.
  struct Named {
    std::vector<std::size_t> calls;
    std::size_t next = 0;
  };
  std::unordered_map<std::string, Named> by_name;

  void add(std::string id, const std::string& name) {
    // made.size() is the position the new call is about to take, so both maps must be filled
    // before the push_back. The id is moved last because it is still needed as a key here.
    unanswered_by_id[id].push_back(made.size());
    by_name[name].calls.push_back(made.size());
    made.push_back({std::move(id)});
  }

  std::string answer(const std::optional<std::string>& id, const std::string& name) {
    if (id) {
      if (auto it = unanswered_by_id.find(*id); it != unanswered_by_id.end()) {
        // Marks every call under the id as answered, so that a later response without an id passes
        // over them in the by-name search.
        for (const std::size_t i : it->second) made[i].answered = true;
        unanswered_by_id.erase(it);
      }
      // An id that matches no call is kept as given, not refused.
      return *id;
    }
    // With calls A and B both to "f", a response with id A followed by one without an id passes
    // over A here and returns B. `next` only moves forward, which keeps the total work
    // proportional to the number of calls.
    if (auto it = by_name.find(name); it != by_name.end()) {
      Named& n = it->second;
      while (n.next < n.calls.size() && made[n.calls[n.next]].answered) ++n.next;
      if (n.next < n.calls.size()) {
        Made& m = made[n.calls[n.next++]];
        m.answered = true;
        return m.id;
      }
    }
    // No unanswered call of that name is left, so an id is made from the name, such as
    // "call_search", because a tool message is given an id in any case.
    return "call_" + name;
  }
};

// A function response's text: its `output` or `content` when that is the
// one string it holds (what agents put there), else its JSON.
std::string response_text(const JsonValue& response) {
  // {"output":"ok"} gives ok, but {"output":"ok","code":0} and {"output":5} are kept whole as
  // JSON, so no second member or non-string value is lost.
  if (const auto* obj = response.get_if<JsonObject>(); obj != nullptr && obj->size() == 1) {
    const auto& [key, value] = obj->front();
    if ((key == "output" || key == "content" || key == "result") && value.get_if<std::string>() != nullptr) {
      return *value.get_if<std::string>();
    }
  }
  if (const auto* s = response.get_if<std::string>()) return *s;
  return to_json(response);
}

// Turns one turn's parts into messages: each function response is appended to `out` as soon as it
// is met, while text and images gather in `content` and follow as one user message after the loop.
// Text that stood before a response thus ends up behind it.
void read_user(const JsonValue& parts_value, const Path& path, Calls& calls, std::vector<ChatMessage>& out) {
  const JsonArray& parts = list_of(parts_value, path);
  std::vector<ContentPart> content;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Path p = at(path, i);
    const JsonValue& part = parts[i];
    require_object(part, p);
    if (const JsonValue* text = member(part, "text")) {
      // Skipped before its text is read, so a thought adds nothing to the user message.
      if (is_true(member(part, "thought"))) continue;
      ContentPart c;
      c.text = text_of(*text, at(p, "text"));
      content.push_back(std::move(c));
    } else if (const JsonValue* data = member(part, "inlineData")) {
      const Path dp = at(p, "inlineData");
      require_object(*data, dp);
      ContentPart c;
      c.type = ContentPart::Type::ImageUrl;
      // Inline data becomes a data URL without being decoded: image/png with AAAA gives
      // "data:image/png;base64,AAAA". Both members are required.
      c.image_url.url = "data:" + text_of(required(*data, "mimeType", dp), at(dp, "mimeType")) + ";base64," +
                        text_of(required(*data, "data", dp), at(dp, "data"));
      content.push_back(std::move(c));
    } else if (const JsonValue* response = member(part, "functionResponse")) {
      // Function responses answer the model's calls, so they go first, each
      // as a tool message, in order.
      const Path rp = at(p, "functionResponse");
      require_object(*response, rp);
      const std::string& name = text_of(required(*response, "name", rp), at(rp, "name"));
      std::optional<std::string> id;
      if (const JsonValue* v = member(*response, "id")) id = text_of(*v, at(rp, "id"));
      ChatMessage tool;
      tool.role = Role::Tool;
      // Must run in the order of the parts, because a response without an id takes the earliest
      // open call of its name.
      tool.tool_call_id = calls.answer(id, name);
      const JsonValue* body = member(*response, "response");
      // A function response without a `response` member still yields a tool message, with empty
      // text, so the call does not stay unanswered.
      tool.content = body == nullptr ? std::string() : response_text(*body);
      out.push_back(std::move(tool));
    } else if (!dropped_part(part)) {
      refuse(p, "this kind of part cannot be translated (text, inlineData, functionCall and functionResponse can)");
    }
  }
  // A turn of function responses, thoughts or dropped parts alone adds no user message.
  if (content.empty()) return;
  ChatMessage user;
  user.role = Role::User;
  // A lone text goes as a plain string, the simplest form of content; several parts, or an image,
  // keep the list form.
  if (content.size() == 1 && content[0].type == ContentPart::Type::Text) {
    user.content = std::move(content[0].text);
  } else {
    user.content = std::move(content);
  }
  out.push_back(std::move(user));
}

// Folds one model turn into a single assistant message: the text parts are joined by newlines and
// the function calls collected beside them. `turn` is the turn's position in `contents` and serves
// only to build ids.
void read_model(const JsonValue& parts_value, const Path& path, std::size_t turn, Calls& calls,
                std::vector<ChatMessage>& out) {
  const JsonArray& parts = list_of(parts_value, path);
  ChatMessage m;
  m.role = Role::Assistant;
  std::string text;
  // Kept apart from text.empty(), so that a turn whose only text is "" still counts as having
  // spoken and is not dropped.
  bool has_text = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Path p = at(path, i);
    const JsonValue& part = parts[i];
    require_object(part, p);
    if (const JsonValue* t = member(part, "text")) {
      // The model's thoughts are its own; the answer's text goes on.
      if (is_true(member(part, "thought"))) continue;
      if (has_text) text.push_back('\n');
      text += text_of(*t, at(p, "text"));
      has_text = true;
    } else if (const JsonValue* call = member(part, "functionCall")) {
      const Path cp = at(p, "functionCall");
      require_object(*call, cp);
      ToolCall c;
      c.type = "function";
      c.function.name = text_of(required(*call, "name", cp), at(cp, "name"));
      if (const JsonValue* id = member(*call, "id")) {
        c.id = text_of(*id, at(cp, "id"));
      } else {
        // Turn and part position together make the id differ from any other made here: the first
        // part of contents[3] gives "call_3_0".
        c.id = fmt::format("call_{}_{}", turn, i);  // the responses that follow find it by name
      }
      const JsonValue* args = member(*call, "args");
      if (args != nullptr) require_object(*args, at(cp, "args"));
      // Chat arguments are a string of JSON, so the object is serialized; a call without `args`
      // becomes "{}", which still parses as an object.
      c.function.arguments = args != nullptr ? to_json(*args) : "{}";
      // Registers the call for the responses in later turns. It has to come before c is moved into
      // the message, which would leave its id and name unspecified.
      calls.add(c.id, c.function.name);
      if (!m.tool_calls) m.tool_calls.emplace();
      m.tool_calls->push_back(std::move(c));
    } else if (!dropped_part(part)) {
      refuse(p, "this kind of part cannot be translated in a model turn (text and functionCall can)");
    }
  }
  if (has_text) {
    m.content = std::move(text);
  } else if (m.tool_calls) {
    // A turn of calls only is written with an explicit null content, not without the member.
    m.content = NoContent::Null;
  } else {
    return;  // only thoughts: nothing to say
  }
  out.push_back(std::move(m));
}

// Gemini's schemas name their types in capitals ("OBJECT"); JSON Schema,
// which chat upstreams read, in lower case.
JsonValue json_schema(const JsonValue& v) {
  if (const auto* obj = v.get_if<JsonObject>()) {
    JsonObject out;
    for (const auto& [key, value] : *obj) {
      // Only a string value is a type name. A property that happens to be called "type" has a
      // schema object as its value, so it falls to the recursive branch and its own contents are
      // converted.
      if (key == "type" && value.get_if<std::string>() != nullptr) {
        std::string t = *value.get_if<std::string>();
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back({key, JsonValue(std::move(t))});
      } else {
        out.push_back({key, json_schema(value)});
      }
    }
    return JsonValue::object(std::move(out));
  }
  // Lists are followed too, so schemas nested in members such as anyOf are converted; the strings
  // in an enum come back unchanged.
  if (const auto* list = v.get_if<JsonArray>()) {
    JsonArray out;
    for (const JsonValue& e : *list) out.push_back(json_schema(e));
    return JsonValue(std::move(out));
  }
  return v;
}

void read_tools(const JsonValue& v, GeminiRequest& r) {
  const JsonArray& tools = list_of(v, "tools");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Path p = at("tools", i);
    require_object(tools[i], p);
    // One entry of `tools` may hold several kinds side by side, so each member is looked at:
    // function declarations are translated, and others are noted by name unless null.
    for (const auto& [kind, value] : *tools[i].get_if<JsonObject>()) {
      if (kind != "functionDeclarations") {
        if (!value.is_null()) r.dropped_tools.push_back(kind);
        continue;
      }
      const Path dp = at(p, "functionDeclarations");
      const JsonArray& declarations = list_of(value, dp);
      for (std::size_t k = 0; k < declarations.size(); ++k) {
        const Path fp = at(dp, k);
        const JsonValue& f = declarations[k];
        require_object(f, fp);
        Tool tool;
        tool.type = "function";
        tool.function.name = text_of(required(f, "name", fp), at(fp, "name"));
        if (const JsonValue* d = member(f, "description")) tool.function.description = text_of(*d, at(fp, "description"));
        // parametersJsonSchema wins when both are given, and is copied as it is because it is
        // already JSON Schema; `parameters` has its type names lowered first.
        if (const JsonValue* s = member(f, "parametersJsonSchema")) {
          require_object(*s, at(fp, "parametersJsonSchema"));
          tool.function.parameters = *s;
        } else if (const JsonValue* p2 = member(f, "parameters")) {
          require_object(*p2, at(fp, "parameters"));
          tool.function.parameters = json_schema(*p2);
        } else {
          // A function declared without parameters gets the schema of an object with no
          // properties, so the tool always carries one.
          tool.function.parameters =
              JsonValue::object({{"properties", JsonValue::object({})}, {"type", JsonValue(std::string("object"))}});
        }
        // The list is created with the first declaration, so a request offering only dropped kinds
        // leaves chat.tools unset and its toolConfig is never read.
        if (!r.chat.tools) r.chat.tools.emplace();
        r.chat.tools->push_back(std::move(tool));
      }
    }
  }
}

// Requires chat.tools to be set, because the ANY mode filters that list in place; translate checks
// this before calling.
void read_tool_config(const JsonValue& v, ChatCompletionRequest& chat) {
  require_object(v, "toolConfig");
  const JsonValue* config = member(v, "functionCallingConfig");
  if (config == nullptr) return;
  const Path config_path = "toolConfig";
  const Path p = at(config_path, "functionCallingConfig");
  require_object(*config, p);
  const JsonValue* mode = member(*config, "mode");
  // A config without a mode is treated as AUTO.
  const std::string m = mode == nullptr ? "AUTO" : text_of(*mode, at(p, "mode"));
  if (m == "AUTO" || m == "VALIDATED" || m == "MODE_UNSPECIFIED") {
    chat.tool_choice = ToolChoice(std::string("auto"));
  } else if (m == "NONE") {
    chat.tool_choice = ToolChoice(std::string("none"));
  } else if (m == "ANY") {
    std::vector<std::string> allowed;
    if (const JsonValue* names = member(*config, "allowedFunctionNames")) {
      const JsonArray& list = list_of(*names, at(p, "allowedFunctionNames"));
      for (std::size_t i = 0; i < list.size(); ++i) allowed.push_back(text_of(list[i], at(at(p, "allowedFunctionNames"), i)));
    }
    // One allowed name can be said exactly, as a named choice, so the tool list stays whole. Two
    // or more cannot: the choice becomes "required" and the list is cut instead.
    if (allowed.size() == 1) {
      ToolChoiceObject named;
      named.type = "function";
      named.function.name = allowed[0];
      chat.tool_choice = ToolChoice(std::move(named));
    } else {
      // Any of them: the tools offered are cut to those allowed.
      chat.tool_choice = ToolChoice(std::string("required"));
      // No names means no restriction; without this test an empty list would erase every tool.
      if (!allowed.empty()) {
        std::erase_if(*chat.tools, [&](const Tool& t) {
          return std::find(allowed.begin(), allowed.end(), t.function.name) == allowed.end();
        });
      }
    }
  } else {
    refuse(at(p, "mode"), fmt::format("unknown function calling mode '{}'", m));
  }
}

void read_generation_config(const JsonValue& v, ChatCompletionRequest& chat) {
  const Path p = "generationConfig";
  require_object(v, p);
  if (const JsonValue* t = member(v, "temperature")) chat.temperature = float_of(*t, at(p, "temperature"));
  if (const JsonValue* t = member(v, "topP")) chat.top_p = float_of(*t, at(p, "topP"));
  if (const JsonValue* k = member(v, "topK")) {
    // Called only for its check. The original value is stored, so the number is passed on in the
    // form it was read.
    number_of(*k, at(p, "topK"));
    chat.extra.push_back({"top_k", *k});
  }
  if (const JsonValue* max = member(v, "maxOutputTokens")) {
    const auto* n = max->get_if<std::uint64_t>();
    // The upper bound keeps the cast below exact: 4294967296 would otherwise wrap to 0. Values not
    // read as an unsigned integer are refused as well.
    if (n == nullptr || *n > 0xffffffffu) refuse(at(p, "maxOutputTokens"), "expected an integer from 0 to 4294967295");
    chat.max_tokens = static_cast<std::uint32_t>(*n);
  }
  if (const JsonValue* s = member(v, "stopSequences")) {
    std::vector<std::string> stops;
    const Path sp = at(p, "stopSequences");
    const JsonArray& list = list_of(*s, sp);
    for (std::size_t i = 0; i < list.size(); ++i) stops.push_back(text_of(list[i], at(sp, i)));
    // An empty list leaves `stop` unset, so the member is not written at all.
    if (!stops.empty()) chat.stop = Stop(std::move(stops));
  }
}

// Builds the request in a fixed order: the system message first, then the turns, then tools before
// toolConfig, which filters them. Anything that cannot be mapped is thrown as a Refusal.
GeminiRequest translate(const JsonValue& root, std::string_view model, Method method) {
  require_object(root, "");
  // countTokens may wrap a whole request.
  if (method == Method::CountTokens) {
    if (const JsonValue* whole = member(root, "generateContentRequest")) {
      require_object(*whole, "generateContentRequest");
      try {
        // Passing Generate keeps the inner request from being unwrapped a second time.
        return translate(*whole, model, Method::Generate);
      } catch (Refusal& r) {
        // The inner call knows only paths from its own root, so the wrapper's name is put in
        // front: `tools` becomes `generateContentRequest.tools`. The catch is by reference, so the
        // bare throw sends on the changed object.
        r.path = r.path.empty() ? "generateContentRequest" : "generateContentRequest." + r.path;
        throw;
      }
    }
  }
  GeminiRequest r;
  ChatCompletionRequest& chat = r.chat;
  chat.model = std::string(model);
  if (const JsonValue* system = member(root, "systemInstruction")) {
    ChatMessage m;
    m.role = Role::System;
    m.content = instruction_text(*system, "systemInstruction");
    chat.messages.push_back(std::move(m));
  }
  // One record for the whole conversation, since a call in a model turn is answered by a response
  // in a later one.
  Calls calls;
  const JsonArray& contents = list_of(required(root, "contents", ""), "contents");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const Path p = at("contents", i);
    require_object(contents[i], p);
    const JsonValue* role = member(contents[i], "role");
    const std::string who = role == nullptr ? "user" : text_of(*role, at(p, "role"));
    const JsonValue* parts = member(contents[i], "parts");
    // A turn without parts is passed over before its role is judged, so an unknown role is refused
    // only when there is something to translate.
    if (parts == nullptr) continue;
    // Function responses may arrive under any of these roles, and read_user handles them part by
    // part.
    if (who == "user" || who == "function" || who == "tool") {
      read_user(*parts, at(p, "parts"), calls, chat.messages);
    } else if (who == "model") {
      read_model(*parts, at(p, "parts"), i, calls, chat.messages);
    } else {
      refuse(at(p, "role"), fmt::format("unknown role '{}', expected 'user' or 'model'", who));
    }
  }
  if (const JsonValue* t = member(root, "tools")) read_tools(*t, r);
  if (const JsonValue* c = member(root, "toolConfig"); c != nullptr && chat.tools) read_tool_config(*c, chat);
  // Filtering by allowed names can leave nothing: allowing "a" and "b" when only "c" is declared
  // empties the list. The choice goes with it, or the request would require a tool while offering
  // none.
  if (chat.tools && chat.tools->empty()) {
    chat.tools.reset();
    chat.tool_choice.reset();
  }
  if (const JsonValue* g = member(root, "generationConfig")) read_generation_config(*g, chat);
  // Set only for Stream; otherwise it stays absent and is not written as false.
  if (method == Method::Stream) chat.stream = true;
  // Runs after the generation config, which may have appended top_k to the extra members.
  normalize_members(chat.extra);
  return r;
}

}  // namespace

Result<GeminiRequest, ReadError> read_gemini_request(std::string_view body, std::string_view model, Method method) {
  auto root = read_json(body);
  if (!root) return fail(std::move(root).error());
  // translate reports refusals by throwing, so it runs inside access::mapped and not directly.
  return access::mapped<GeminiRequest>([&] { return translate(*root, model, method); });
}

namespace {

// usageMetadata's counts into `u`, replacing what it held: the prompt's and
// the tool-use prompt's as input, the candidates' and thoughts' as output (a
// total Gemini leaves out is 0). False when it has none.
bool read_counts(const JsonValue& root, TokenUsage& u) {
  const JsonValue* usage = root.find("usageMetadata");
  if (usage == nullptr || usage->get_if<JsonObject>() == nullptr) return false;
  const auto count = [&](std::string_view key) { return access::optional_count(usage, key); };
  // Cleared only once counts are known to be there, so a response without usageMetadata leaves the
  // earlier ones in place.
  u = TokenUsage{};
  u.tool_use_prompt = count("toolUsePromptTokenCount");
  // A prompt of 10 with a tool-use prompt of 5 gives an input of 15; likewise 20 candidate and 7
  // thought tokens give an output of 27. The parts also stay in their own fields, so adding them
  // to the totals again would count them twice.
  u.input = count("promptTokenCount").value_or(0) + u.tool_use_prompt.value_or(0);
  u.cache_read = count("cachedContentTokenCount");
  u.reasoning = count("thoughtsTokenCount");
  u.output = count("candidatesTokenCount").value_or(0) + u.reasoning.value_or(0);
  return true;
}

}  // namespace

TokenUsage answer_usage(std::string_view body) {
  TokenUsage u;
  auto parsed = read_json(body);
  if (!parsed) return u;
  // The JSON-array stream's whole body: the last response that counts.
  if (const auto* list = parsed->get_if<JsonArray>()) {
    // Each response that has counts replaces the previous ones. They are running totals, so adding
    // them up would count the same tokens repeatedly.
    for (const JsonValue& r : *list) read_counts(r, u);
    return u;
  }
  read_counts(*parsed, u);
  return u;
}

bool event_usage(std::string_view payload, TokenUsage& u) {
  // A cheap text search spares parsing the many events that have neither member. A match inside
  // generated text costs only a parse, since the members are looked up properly below.
  if (payload.find("usageMetadata") == std::string_view::npos && payload.find("finishReason") == std::string_view::npos) {
    return false;
  }
  auto parsed = read_json(payload);
  if (!parsed || parsed->get_if<JsonObject>() == nullptr) return false;
  // The counts are taken before the end is judged, so `u` may have changed even when the result is
  // false.
  read_counts(*parsed, u);
  const JsonValue* candidates = parsed->find("candidates");
  const auto* list = candidates == nullptr ? nullptr : candidates->get_if<JsonArray>();
  if (list == nullptr || list->empty()) return false;
  const JsonValue* reason = list->front().find("finishReason");
  // Only the first candidate is examined, and a null finishReason does not end the stream.
  return reason != nullptr && reason->get_if<std::string>() != nullptr;
}

}  // namespace corvanth::api::gemini
