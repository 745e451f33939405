// api/anthropic/messages.hpp: the Anthropic Messages dialect as pure
// functions. A Messages body is read into the internal (chat) request; a chat
// completion, whole or as a stream of chunks, is written back as a Messages
// answer; errors take Anthropic's shape.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/chat/request.hpp"
#include "api/chat/chunk_translator.hpp"

namespace corvanth::api::anthropic {

enum class Body { Create, CountTokens };  // POST /v1/messages, /v1/messages/count_tokens

struct MessagesRequest {
  ChatCompletionRequest chat;
  // Tools that only Anthropic runs (web search, code execution, ...): their
  // names, left out of the translation.
  std::vector<std::string> dropped_tools;
};

// Reads a Messages body into the internal request. count_tokens bodies need
// no max_tokens.
Result<MessagesRequest, ReadError> read_messages_request(std::string_view body, Body kind = Body::Create);

// Anthropic's error type for an HTTP status ("invalid_request_error", ...).
std::string_view error_type(int status);
// {"type":"error","error":{"type":...,"message":...}}
std::string error_body(int status, std::string_view message);

// The Messages answer for a chat completion body; empty when the body is not
// one. `request` is the internal request it answers (its stop sequences tell
// stop_sequence from end_turn).
std::optional<std::string> write_messages_answer(std::string_view chat_body, const ChatCompletionRequest& request);
// The Anthropic error body for an upstream's failed answer (its status and
// body, in whatever shape).
std::string translate_error(int status, std::string_view upstream_body);

// The token counts of a whole Messages answer: its input with the cache
// reads and writes added in, and its thinking from output_tokens_details.
TokenUsage answer_usage(std::string_view body);

// The token counts one Messages event reports, merged into `usage`:
// message_start's, then message_delta's (what it says replaces what
// message_start said). True for the event that ends the stream
// (message_stop).
bool event_usage(std::string_view payload, TokenUsage& usage);

// Turns a chat-completions event stream into Messages events, chunk by
// chunk. It holds an unfinished line, and the calls held back while another
// one is unfinished (at most `max_held` bytes; past that the stream ends as
// broken).
class StreamTranslator final : public ChunkTranslator {
 public:
  explicit StreamTranslator(const ChatCompletionRequest& request, std::size_t max_held = 8u << 20);
  // Appends the end of a complete stream: the open block closed,
  // message_delta (stop reason and usage), message_stop.
  void finish(std::string& out) override;
  // Appends an error event: the stream broke after its first byte.
  void fail(std::string_view message, std::string& out) override;

 private:
  enum class Block { None, Text, Thinking, Tool };
  void start(std::string& out) override;
  void on_chunk(StreamChunk& chunk, std::string& out) override;
  void open(Block kind, std::string& out, std::string_view id = {}, std::string_view name = {});
  void close(std::string& out);
  void delta(std::string& out, std::string_view type_and_key, std::string_view text);
  struct CallSink;

  std::vector<std::string> stops_;
  std::string fallback_model_;
  Block block_ = Block::None;
  std::size_t index_ = 0;  // the open block's index (or the next one's)
  std::string matched_stop_;
};

}  // namespace corvanth::api::anthropic
