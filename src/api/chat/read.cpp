// The chat-completions request schema, read in one pass by the shared
// tokenizer: members in document order, unknown ones kept where the model
// keeps them, the first failure deciding the outcome.
#include "api/chat/request.hpp"
#include "api/json/reader.hpp"

namespace corvanth::api {
namespace {

using reading::JsonReader;

// Each read_ method takes one JSON value at the cursor p_ and returns the struct built from it,
// calling the others for nested values. Two styles are in use: record-based methods stop at the
// first bad member, while the try_ methods consume the whole value and report false, so their
// caller can finish the list before it fails.
class ChatReader final : public JsonReader {
 public:
  using JsonReader::JsonReader;

  ChatCompletionRequest read_request() {
    // The position in this table is the member's index: it picks the switch case below and the bit
    // in the mask. 0b11 covers bits 0 and 1, so `model` and `messages` are required. Reordering
    // names means changing cases and mask with them.
    static constexpr std::string_view names[] = {
        "model", "messages", "temperature", "top_p", "max_tokens",
        "stream", "stream_options", "tools", "tool_choice", "stop"};
    ChatCompletionRequest r;
    record("struct ChatCompletionRequest", names, 0b11,
           [&](std::size_t i) {
             switch (i) {
               case 0: r.model = read_text(); break;
               case 1: read_list(r.messages, [&] { return read_message(); }); break;
               // A null ends as nullopt, just like a member that was left out; the two cannot be
               // told apart afterwards.
               case 2: r.temperature = at_null() ? std::nullopt : std::optional(read_f32()); break;
               case 3: r.top_p = at_null() ? std::nullopt : std::optional(read_f32()); break;
               case 4: r.max_tokens = at_null() ? std::nullopt : std::optional(read_u32()); break;
               case 5: r.stream = at_null() ? std::nullopt : std::optional(read_boolean()); break;
               case 6:
                 if (at_null()) {
                   r.stream_options.reset();
                 } else {
                   r.stream_options = read_stream_options();
                 }
                 break;
               case 7:
                 r.tools.reset();
                 // The list is created before its elements are read, so `[]` leaves an empty list
                 // present, while null leaves no list.
                 if (!at_null()) read_list(r.tools.emplace(), [&] { return read_tool(); });
                 break;
               case 8:
                 r.tool_choice.reset();
                 if (!at_null()) r.tool_choice = read_tool_choice();
                 break;
               case 9:
                 r.stop.reset();
                 if (peek() == '"') {
                   r.stop = read_text();
                 } else if (!at_null()) {
                   // The vector is emplaced explicitly because a default Stop would hold its first
                   // alternative, a string. std::get then gives the list inside r.stop, so the
                   // texts are read in place.
                   read_list(std::get<std::vector<std::string>>(r.stop.emplace(std::vector<std::string>())),
                             [&] { return read_text(); });
                 }
                 break;
             }
           },
           [&](std::string_view key) { keep(r.extra, key); });
    normalize_members(r.extra);
    return r;
  }

  ChatMessage read_message() {
    static constexpr std::string_view names[] = {"role", "content", "name", "tool_call_id",
                                                 "tool_calls"};
    ChatMessage m;
    // A default MessageContent is an empty string, which would look like `"content":""`. Starting
    // from Absent keeps a message that never had the member distinguishable.
    m.content = NoContent::Absent;
    const char* null_at = nullptr;  // where a null content stood
    // Only `role` is required here. Whether content may be missing depends on the role, which may
    // come later in the document, so that check waits until all members are read.
    record("struct ChatMessage", names, 0b01,
           [&](std::size_t i) {
             switch (i) {
               case 0: m.role = read_role(); break;
               case 1:
                 // One character is enough to choose the branch; read_null then checks the literal
                 // itself. Null has to be caught here because read_content refuses it.
                 if (peek() == 'n') {
                   read_null();
                   null_at = p_;
                   m.content = NoContent::Null;
                 } else {
                   read_content(m.content);
                 }
                 break;
               case 2: m.name = at_null() ? std::nullopt : std::optional(read_text()); break;
               case 3: m.tool_call_id = at_null() ? std::nullopt : std::optional(read_text()); break;
               case 4:
                 m.tool_calls.reset();
                 if (!at_null()) read_list(m.tool_calls.emplace(), [&] { return read_tool_call(); });
                 break;
             }
           },
           [&](std::string_view key) { keep(m.extra, key); });
    // Only an assistant message may go without content.
    if (m.role != Role::Assistant) {
      if (null_at != nullptr) {
        // The member has already been left by now, so its path segment is put back to make the
        // error point at `content`. It needs no pop, since data() does not return.
        path_.push_back(Segment{names[1], 0});
        data(null_at, "data did not match any variant of untagged enum MessageContent");
      }
      if (std::holds_alternative<NoContent>(m.content)) data(p_, "missing field `content`");
    }
    normalize_members(m.extra);
    return m;
  }

  // Names are matched exactly, including case. The function can end without a return value because
  // data() does not come back.
  Role read_role() {
    if (peek() != '"') wrong_type("enum Role");
    std::string s;
    read_string(s);
    if (s == "system") return Role::System;
    if (s == "user") return Role::User;
    if (s == "assistant") return Role::Assistant;
    if (s == "tool") return Role::Tool;
    if (s == "developer") return Role::Developer;
    data(p_, fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, "
                         "`tool`, `developer`",
                         s));
  }

  // A string, else a list of parts; any other shape, or any failure of the
  // data inside the list, is the one fixed message (syntax failures still win).
  void read_content(MessageContent& out) {
    const char c = peek();
    if (c == '"') {
      std::string s;
      read_string(s);
      out = std::move(s);
      return;
    }
    // The list is built in a local vector and moved to `out` only when each part was valid. An
    // empty list counts as valid.
    bool ok = false;
    if (c == '[') {
      std::vector<ContentPart> parts;
      ok = true;
      elements([&](std::size_t) {
        // After the first bad part the rest is still tokenized, only not kept. In `[{"type":"x"},
        // tru]` the broken literal is therefore reported instead of the variant message.
        if (!ok) {
          skip_value();
          return;
        }
        ContentPart part;
        ok = try_part(part);
        if (ok) parts.push_back(std::move(part));
      });
      if (ok) {
        out = std::move(parts);
        return;
      }
    } else {
      // Reading past the value first lets a syntax error inside it surface before the variant
      // message.
      skip_value();
    }
    data(p_, "data did not match any variant of untagged enum MessageContent");
  }

  // Reads one element whole; false when it is not a valid part.
  bool try_part(ContentPart& part) {
    if (peek() != '{') {
      skip_value();
      return false;
    }
    // `type` may come after `text` or `image_url`, so the loop only records what it saw, and the
    // verdict falls after the last member.
    enum { kNone, kText, kImage, kBad } type = kNone;
    // Counting occurrences lets a repeated member be refused: two `type` members give types == 2
    // and the part is invalid, even if both agree.
    int types = 0, texts = 0, images = 0;
    bool text_ok = false, image_ok = false;
    members([&](std::string_view key) {
      if (key == "type") {
        ++types;
        if (peek() == '"') {
          std::string s;
          read_string(s);
          type = s == "text" ? kText : s == "image_url" ? kImage : kBad;
        } else {
          skip_value();
          type = kBad;
        }
      } else if (key == "text") {
        ++texts;
        if (peek() == '"') {
          part.text.clear();
          read_string(part.text);
          text_ok = true;
        } else {
          skip_value();
          text_ok = false;
        }
      } else if (key == "image_url") {
        ++images;
        image_ok = try_image_url(part.image_url);
      } else {
        skip_value();
      }
    });
    if (types != 1) return false;
    // Only the member belonging to the type is judged. `{"type":"text","text":"a","image_url":5}`
    // is a valid text part; the other field is reset so that nothing read into it remains.
    if (type == kText && texts == 1 && text_ok) {
      part.type = ContentPart::Type::Text;
      part.image_url = {};
      return true;
    }
    if (type == kImage && images == 1 && image_ok) {
      part.type = ContentPart::Type::ImageUrl;
      part.text.clear();
      return true;
    }
    return false;
  }

  // Accepts an object with exactly one string `url` and at most one `detail`, a string or null.
  // The value is consumed on false too, so the caller can go on with the next member.
  bool try_image_url(ImageUrl& out) {
    if (peek() != '{') {
      skip_value();
      return false;
    }
    bool ok = true;
    int urls = 0, details = 0;
    // Starts clean, so a repeated `image_url` does not mix with the fields of the earlier one.
    out = {};
    members([&](std::string_view key) {
      if (key == "url") {
        ++urls;
        if (peek() == '"') {
          out.url.clear();
          read_string(out.url);
        } else {
          skip_value();
          ok = false;
        }
      } else if (key == "detail") {
        ++details;
        if (at_null()) {
          out.detail.reset();
        } else if (peek() == '"') {
          read_string(out.detail.emplace());
        } else {
          skip_value();
          ok = false;
        }
      } else {
        skip_value();
      }
    });
    return ok && urls == 1 && details <= 1;
  }

  // A string is taken as it is, without checking it against the known modes. An object is read to
  // its end before it is judged, because `type` may follow the member that holds the name.
  ToolChoice read_tool_choice() {
    const char c = peek();
    if (c == '"') {
      std::string s;
      read_string(s);
      return ToolChoice(std::move(s));
    }
    if (c == '{') {
      ToolChoiceObject obj;
      bool ok = true;
      int types = 0, functions = 0;
      bool custom = false;  // the name came under `custom`
      members([&](std::string_view key) {
        if (key == "type") {
          ++types;
          if (peek() == '"') {
            obj.type.clear();
            read_string(obj.type);
          } else {
            skip_value();
            ok = false;
          }
        } else if (key == "function" || key == "custom") {
          // Both keys share one counter, so an object with `function` and `custom` together
          // reaches 2 and is refused.
          ++functions;
          custom = key == "custom";
          if (peek() != '{') {
            skip_value();
            ok = false;
            // Leaves only this member's callback; the remaining members are still read.
            return;
          }
          int names = 0;
          bool name_ok = false;
          members([&](std::string_view k) {
            if (k == "name") {
              ++names;
              if (peek() == '"') {
                obj.function.name.clear();
                read_string(obj.function.name);
                name_ok = true;
              } else {
                skip_value();
                name_ok = false;
              }
            } else {
              skip_value();
            }
          });
          if (names != 1 || !name_ok) ok = false;
        } else {
          skip_value();
        }
      });
      // The key holding the name must agree with the type: `"type":"custom"` with the name under
      // `function` gives false == true and is refused. Types other than "custom" go with
      // `function`.
      if (ok && types == 1 && functions == 1 && custom == (obj.type == "custom")) return ToolChoice(std::move(obj));
    } else {
      skip_value();
    }
    data(p_, "data did not match any variant of untagged enum ToolChoice");
  }

  StreamOptions read_stream_options() {
    static constexpr std::string_view names[] = {"include_usage"};
    StreamOptions s;
    record("struct StreamOptions", names, 0b1,
           [&](std::size_t) { s.include_usage = read_boolean(); },
           [&](std::string_view k) { ignore(k); });
    return s;
  }

  // A function tool, or a custom tool (`custom`: its name, description
  // and input format), by its type.
  Tool read_tool() {
    static constexpr std::string_view names[] = {"type", "function", "custom"};
    Tool t;
    // Held apart from t.function until the type is known, since `type` may come last and both
    // bodies may be present.
    ToolFunction custom;
    std::optional<JsonValue> format;
    // `seen` has one bit for each name met, by its index. Only `type` is required up front; which
    // body is needed depends on its value.
    const unsigned seen = record("struct Tool", names, 0b1,
           [&](std::size_t i) {
             if (i == 0) {
               t.type = read_text();
             } else if (i == 1) {
               t.function = read_tool_function();
             } else {
               custom = read_custom_tool(format);
             }
           },
           [&](std::string_view k) { ignore(k); });
    // A tool of type "function" that has only `custom` gives seen == 0b101; bit 0b10 is clear, so
    // `function` is reported missing. With both bodies present, the one not matching the type is
    // dropped.
    if (t.type == "custom") {
      if (!(seen & 0b100)) data(p_, "missing field `custom`");
      t.function = std::move(custom);
      t.format = std::move(format);
    } else if (!(seen & 0b10)) {
      data(p_, "missing field `function`");
    }
    return t;
  }

  // The format goes out through a reference because ToolFunction has no field for it; `parameters`
  // keeps its default value.
  ToolFunction read_custom_tool(std::optional<JsonValue>& format) {
    static constexpr std::string_view names[] = {"name", "description", "format"};
    ToolFunction f;
    record("struct CustomTool", names, 0b1,
           [&](std::size_t i) {
             switch (i) {
               case 0: f.name = read_text(); break;
               case 1: f.description = at_null() ? std::nullopt : std::optional(read_text()); break;
               // Null is not turned into absence here, unlike for the description: it is read as a
               // JSON value and the optional is set.
               case 2: format = read_value(); break;
             }
           },
           [&](std::string_view k) { ignore(k); });
    return f;
  }

  ToolFunction read_tool_function() {
    static constexpr std::string_view names[] = {"name", "description", "parameters"};
    ToolFunction f;
    // 0b101 requires bits 0 and 2, `name` and `parameters`; the description between them may be
    // missing or null.
    record("struct ToolFunction", names, 0b101,
           [&](std::size_t i) {
             switch (i) {
               case 0: f.name = read_text(); break;
               case 1: f.description = at_null() ? std::nullopt : std::optional(read_text()); break;
               case 2: f.parameters = read_value(); break;
             }
           },
           [&](std::string_view k) { ignore(k); });
    return f;
  }

  // A record of two required texts, into `first` and `second`.
  void two_texts(std::string_view type_name, const std::string_view (&names)[2], std::string& first,
                 std::string& second) {
    // The order of `names` decides the target: index 0 goes to `first`, index 1 to `second`. The
    // array reference admits exactly two names, matching the mask.
    record(type_name, names, 0b11, [&](std::size_t j) { (j == 0 ? first : second) = read_text(); },
           [&](std::string_view k) { ignore(k); });
  }

  // A function call (`function`: name and arguments), or a custom tool's
  // call (`custom`: name and input, kept as the arguments), by its type.
  ToolCall read_tool_call() {
    static constexpr std::string_view names[] = {"id", "type", "function", "custom"};
    ToolCall t;
    // Keeps the custom body away from t.function, so neither overwrites the other before the type
    // decides.
    ToolCallFunction custom;
    // `id` and `type` are always required. The bodies are bits 0b100 and 0b1000, checked below
    // once the type is known.
    const unsigned seen = record("struct ToolCall", names, 0b11,
           [&](std::size_t i) {
             switch (i) {
               case 0: t.id = read_text(); break;
               case 1: t.type = read_text(); break;
               case 2: {
                 static constexpr std::string_view fn_names[] = {"name", "arguments"};
                 two_texts("struct ToolCallFunction", fn_names, t.function.name, t.function.arguments);
                 break;
               }
               case 3: {
                 static constexpr std::string_view custom_names[] = {"name", "input"};
                 two_texts("struct CustomToolCall", custom_names, custom.name, custom.arguments);
                 break;
               }
             }
           },
           [&](std::string_view k) { ignore(k); });
    if (t.type == "custom") {
      if (!(seen & 0b1000)) data(p_, "missing field `custom`");
      // Replaces whatever a `function` member may have left, so a custom call carries only its own
      // name and input.
      t.function = std::move(custom);
    } else if (!(seen & 0b100)) {
      data(p_, "missing field `function`");
    }
    return t;
  }
};

}  // namespace

// The Result holds either the finished request or the ReadError that ended the reading; a partly
// filled request is not handed out.
Result<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body) {
  return reading::run<ChatCompletionRequest, ChatReader>(body, [](ChatReader& r) { return r.read_request(); });
}

}  // namespace corvanth::api
