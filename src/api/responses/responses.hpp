// api/responses/responses.hpp: the OpenAI Responses dialect as pure
// functions. A Responses body is read into the internal (chat) request; a
// chat completion, whole or as a stream of chunks, is written back as a
// response object or its stream of typed events; errors take OpenAI's shape.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/chat/request.hpp"
#include "api/chat/chunk_translator.hpp"

namespace corvanth::api::responses {

struct ResponsesRequest {
  ChatCompletionRequest chat;
  // Tools other than function and custom tools, left out of the
  // translation: hosted tools by their type (web_search, file_search, ...),
  // namespaces as "namespace:NAME".
  std::vector<std::string> dropped_tools;
  // The names of `custom` (freeform) tools: a chat call of one of them goes
  // back as a custom_tool_call whose input is the call's `input` argument.
  std::vector<std::string> custom_tools;
  // Set: the request continues a stored response, which a translation cannot.
  bool continues_response = false;
};

Result<ResponsesRequest, ReadError> read_responses_request(std::string_view body);

// What writing an answer back needs beyond the chat answer: the model asked
// for (when the answer names none) and the custom tools.
struct AnswerContext {
  std::string_view model;
  const std::vector<std::string>& custom_tools;
  // Most a stream may hold for its final event (the items' text); past it
  // the stream ends with response.failed.
  std::size_t max_held = 8u << 20;
};

// The response object for a chat completion body; empty when the body is not
// one.
std::optional<std::string> write_responses_answer(std::string_view chat_body, const AnswerContext& asked);

// {"error":{"message":...,"type":...,"param":...,"code":...}}: OpenAI's error
// shape; type "invalid_request_error" below 500, "server_error" from 500.
std::string error_body(int status, std::string_view message, std::optional<std::string_view> param = std::nullopt,
                       std::optional<std::string_view> code = std::nullopt);

// The token counts of a whole response object.
TokenUsage answer_usage(std::string_view body);
// The token counts of one Responses event: those of the response that
// response.completed (or .incomplete, .failed) carries replace `usage`.
// Other events leave it. True for those three: they end the stream.
bool event_usage(std::string_view payload, TokenUsage& usage);

// Turns a chat-completions event stream into Responses events, chunk by
// chunk: response.created and .in_progress, then each output item (reasoning,
// message, function or custom tool call) added, its deltas and done events,
// and response.completed (or .incomplete when the answer was cut for length)
// with the whole response. What the done events and the final response
// repeat (the items' text) is held until the end; besides, an unfinished
// line and the calls held back while another one is unfinished. Past
// `max_held` bytes the stream ends as failed.
class StreamTranslator final : public ChunkTranslator {
 public:
  explicit StreamTranslator(const AnswerContext& asked);
  void finish(std::string& out) override;
  // response.failed: the stream broke after its first byte.
  void fail(std::string_view message, std::string& out) override;

 private:
  enum class Item { None, Reasoning, Message, Function, Custom };
  void start(std::string& out) override;
  void on_chunk(StreamChunk& chunk, std::string& out) override;
  std::size_t held_bytes() const override { return output_.size() + custom_input_.size(); }
  void drop_held() override;
  void open(Item kind, std::string& out, std::string_view call_id = {}, std::string_view name = {});
  void close(std::string& out);
  void delta(std::string& out, std::string_view text);
  struct CallSink;
  void write_response(std::string& out, std::string_view status, std::string_view error);
  // Starts an event: "event: NAME\ndata: {"type":NAME,"sequence_number":N".
  void begin_event(std::string& out, std::string_view name);

  std::vector<std::string> custom_tools_;
  std::uint64_t created_at_ = 0;
  std::uint64_t sequence_ = 0;
  Item item_ = Item::None;
  std::size_t output_index_ = 0;  // the open item's index (or the next one's)
  std::string item_id_;
  std::string call_id_;
  std::string name_;
  // The open custom tool call's arguments so far, as they came.
  std::string custom_input_;
  // The fixed parts of the open item's delta events: before the sequence
  // number, between it and the delta, after the delta.
  std::string delta_head_;
  std::string delta_ids_;
  std::string delta_tail_;
  // The items, as the final response's output lists them (comma-separated):
  // the done ones, then the open one up to its text so far.
  std::string output_;
  std::size_t item_start_ = 0;  // where the open item starts in output_
  std::size_t text_start_ = 0;  // where its text's opening quote is
};

}  // namespace corvanth::api::responses
