// api/chat/request.hpp: the body of POST /v1/chat/completions, read from the
// client and written again for the upstream. The request and each message
// keep unknown members in `extra`; other records drop them.
// Plain values owned by the request handler; copies are deep.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/json/read.hpp"
#include "api/json/value.hpp"
#include "api/token_usage.hpp"
#include "common/result.hpp"

namespace corvanth::api {

// Developer is the newer name of System: it is treated like System, and
// written as "system" for servers that do not know it.
enum class Role { System, User, Assistant, Tool, Developer };
inline bool is_system_like(Role r) { return r == Role::System || r == Role::Developer; }
std::string_view role_name(Role r);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

struct ContentPart {
  enum class Type { Text, ImageUrl };
  Type type = Type::Text;
  std::string text;          // Type::Text
  api::ImageUrl image_url;   // Type::ImageUrl
  bool operator==(const ContentPart&) const = default;
};

// An assistant message may carry no content: `null`, or no member at all.
// Each is written back the way it came.
enum class NoContent { Null, Absent };

// A string, a list of parts, or (assistant messages only) no content.
using MessageContent = std::variant<std::string, std::vector<ContentPart>, NoContent>;

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text inside a string
  bool operator==(const ToolCallFunction&) const = default;
};

// A function call, or (type "custom") a custom tool's call, whose freeform
// input is kept in `function.arguments`.
struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

// Unknown members, in no particular order on output; each key once.
using Extra = JsonObject;

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  Extra extra;
  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  JsonValue parameters;
  bool operator==(const ToolFunction&) const = default;
};

// A function tool, or (type "custom") a custom tool: freeform input, its
// name and description in `function`, its input format in `format`.
struct Tool {
  std::string type;
  ToolFunction function;
  std::optional<JsonValue> format;
  bool operator==(const Tool&) const = default;
};

inline bool is_custom(const Tool& t) { return t.type == "custom"; }
inline bool is_custom(const ToolCall& c) { return c.type == "custom"; }

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

// A named tool: `{"type":"function","function":{"name":…}}`, or a custom
// tool (`"type":"custom"`, the name under `custom`).
struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

// A mode string ("auto", "none", ...), or a named tool.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

// One stop sequence, or a list of them; written back in the same shape.
using Stop = std::variant<std::string, std::vector<std::string>>;

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<Stop> stop;
  Extra extra;
  bool operator==(const ChatCompletionRequest&) const = default;
};

// Reads the first JSON value of `body`; whatever follows it is not examined.
Result<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body);

// How roles are written: as they came, or with Developer as "system" (for
// local servers, whose chat templates commonly refuse "developer").
enum class RoleNames { AsGiven, SystemForDeveloper };

// What a written request changes of the one it is written from.
struct Rewrite {
  std::optional<std::string_view> model;               // another model name
  const std::vector<std::size_t>* messages = nullptr;  // only these messages, in this order
  RoleNames roles = RoleNames::AsGiven;
  // Custom tools, their choice and their calls as function tools whose one
  // string argument `input` is the freeform input (for servers that only
  // know function tools).
  bool custom_tools_as_functions = false;
};

// What a custom tool becomes as a function tool: its description, with
// this added, and these parameters.
inline constexpr std::string_view kFreeformHint = "Give the tool's freeform input, whole, as the string argument `input`.";
inline constexpr std::string_view kFreeformParameters =
    R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false})";
// The function arguments that carry a freeform input: {"input":"…"}.
std::string freeform_arguments(std::string_view input);
// A custom tool's freeform input from its function call's arguments: the
// `input` argument, or the arguments as they are when they hold none.
std::string freeform_input(std::string_view arguments);

// Compact JSON of the request, members in their fixed order, then `extra`.
std::string write_chat_request(const ChatCompletionRequest& request, const Rewrite& rewrite = {});
void write_chat_request(std::string& out, const ChatCompletionRequest& request, const Rewrite& rewrite = {});

// True exactly when `stream` is present and true.
inline bool is_streaming(const ChatCompletionRequest& r) { return r.stream.value_or(false); }

// The token counts under `usage` of a response object, with the member
// names of `names`; a count that is not a non-negative integer literal
// fitting 64 bits is absent.
TokenUsage read_usage(const JsonValue& response, const UsageNames& names = {});

// The plain text of a content: the string, or the text parts joined by "\n";
// empty for no content.
std::string content_text(const MessageContent& content);
// Its length in bytes, without building it.
std::size_t content_text_size(const MessageContent& content);

// The input tokens of a request, estimated as the local context budget does
// (two bytes of text per token, each message costing 200 bytes more), with
// the tool calls' and the tools' text. At least 1.
std::uint64_t estimate_input_tokens(const ChatCompletionRequest& request);

}  // namespace corvanth::api
