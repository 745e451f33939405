// api/chat/custom_calls.hpp: the answers of a server that knows only function
// tools, for a chat-completions client that offered custom (freeform) tools:
// a function call of a custom tool goes back as that tool's custom call,
// its `input` argument as the freeform input. Pure; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/chat/data_lines.hpp"
#include "api/token_usage.hpp"
#include "api/json/value.hpp"

namespace corvanth::api {

// The names of the custom tools a request offers.
struct ChatCompletionRequest;
std::vector<std::string> custom_tool_names(const ChatCompletionRequest& request);

// A whole chat completion with its custom tools' function calls turned into
// custom calls; the body as it came when it has none (or is no JSON).
std::string custom_calls_in_answer(std::string body, const std::vector<std::string>& custom_tools);

// The same for a chat-completions event stream, chunk by chunk: events
// without a call of a custom tool pass unchanged; a custom tool's call is
// held until its choice finishes (or the stream ends) and then told whole,
// in one event before the finishing one.
class CustomCallStream {
 public:
  explicit CustomCallStream(std::vector<std::string> custom_tools) : custom_(std::move(custom_tools)) {}
  void feed(std::string_view chunk, std::string& out);
  void finish(std::string& out);
  void fail(std::string_view message, std::string& out);
  std::optional<TokenUsage> usage() const { return usage_; }
  bool done() const { return lines_.saw_done(); }

  // Most a held call may grow to; past it the call goes out as it is.
  static constexpr std::size_t kMaxHeld = 8u << 20;

 private:
  struct Call {
    std::uint64_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
  };
  void on_payload(std::string_view payload, std::string& out);
  // The held calls as one event (made from `like`: its id, model, ...).
  void release(const JsonValue& like, std::string& out);
  bool is_custom(std::string_view name) const;

  std::vector<std::string> custom_;
  DataLines lines_{1u << 20};
  std::vector<Call> held_;               // custom calls being gathered
  std::vector<std::uint64_t> passing_;   // indexes of calls of other tools
  std::optional<JsonValue> last_;        // the last event read, for the ids a release repeats
  bool done_sent_ = false;
  std::optional<TokenUsage> usage_;
};

}  // namespace corvanth::api
