// api/gemini/gemini.hpp: the Gemini API dialect as pure functions. A
// generateContent body (the model comes from the path) is read into the
// internal (chat) request; a chat completion, whole or as a stream of
// chunks, is written back as a GenerateContentResponse or a stream of them;
// errors take Google's shape.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/chat/request.hpp"
#include "api/chat/chunk_translator.hpp"

namespace corvanth::api::gemini {

// What the path asks of the model: models/{model}:generateContent,
// :streamGenerateContent or :countTokens.
enum class Method { Generate, Stream, CountTokens };

struct GeminiRequest {
  ChatCompletionRequest chat;
  // Tools that only Gemini runs (googleSearch, codeExecution, urlContext,
  // ...): their kinds, left out of the translation.
  std::vector<std::string> dropped_tools;
};

// Reads a generateContent body (or a countTokens body: `contents`, or a
// whole `generateContentRequest`) into the internal request for `model`.
// A Stream asks for a stream.
Result<GeminiRequest, ReadError> read_gemini_request(std::string_view body, std::string_view model, Method method);

// Google's status name for an HTTP status ("INVALID_ARGUMENT",
// "RESOURCE_EXHAUSTED", ...).
std::string_view status_name(int status);
// {"error":{"code":N,"message":...,"status":...}}; with `retry_after` (a
// 429's, in seconds), a RetryInfo detail carrying it.
std::string error_body(int status, std::string_view message, std::optional<std::string_view> retry_after = std::nullopt);
// Google's error body for an upstream's failed answer (its status and body,
// in whatever shape).
std::string translate_error(int status, std::string_view upstream_body,
                            std::optional<std::string_view> retry_after = std::nullopt);

// The GenerateContentResponse for a chat completion body; none when the body
// is not one. `model` names the model when the answer does not.
std::optional<std::string> write_gemini_answer(std::string_view chat_body, std::string_view model);

// {"totalTokens":N}: a countTokens answer.
std::string count_tokens_answer(std::uint64_t tokens);

// The token counts of a whole GenerateContentResponse: the tool-use prompt
// added to the input, the thoughts to the output.
TokenUsage answer_usage(std::string_view body);
// The counts one streamed GenerateContentResponse reports (each event
// carries the counts so far) replace `usage`. True for the event that ends
// the stream: the one whose candidate has a finishReason.
bool event_usage(std::string_view payload, TokenUsage& usage);

// How a stream goes to the client: server-sent events (`alt=sse`), or one
// JSON array of the responses, as the API gives without it.
enum class StreamForm { Events, JsonArray };

// Turns a chat-completions event stream into GenerateContentResponses, one
// per chunk that says something: text and thoughts as they come; function
// calls whole (Gemini never splits one), once their arguments are complete;
// the finish reason and the counts in the last. It holds an unfinished line
// and the unfinished calls (at most `max_held` bytes; past that the stream
// ends with an error).
class StreamTranslator final : public ChunkTranslator {
 public:
  StreamTranslator(const ChatCompletionRequest& request, StreamForm form, std::size_t max_held = 8u << 20);
  void finish(std::string& out) override;
  // An error response: the stream broke after its first byte.
  void fail(std::string_view message, std::string& out) override;
  std::string_view content_type() const {
    return form_ == StreamForm::JsonArray ? "application/json" : "text/event-stream";
  }

 private:
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  void start(std::string& out) override;
  void on_chunk(StreamChunk& chunk, std::string& out) override;
  std::size_t held_bytes() const override;
  void drop_held() override { calls_held_.clear(); }
  // Writes one response (its parts already in JSON) as an event or element.
  void emit(std::string& out, std::string_view parts, bool last);
  void close_array(std::string& out);
  std::string call_parts(bool all);
  struct CallSink;

  std::string fallback_model_;
  StreamForm form_;
  bool opened_ = false;  // the array's "[" went out
  bool closed_ = false;  // the stream's end went out
  std::vector<Call> calls_held_;
  std::size_t next_call_ = 0;  // calls before it went out
};

}  // namespace corvanth::api::gemini
