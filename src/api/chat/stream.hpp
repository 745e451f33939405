// api/chat/stream.hpp: reading chat completions' answers without building
// a tree: the events of a stream, and the usage of an answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat/request.hpp"
#include "api/json/read.hpp"

namespace corvanth::api {

// One event of a chat-completions stream, as much as a translator needs: the
// first choice's delta, its finish, and the usage. A member of another type
// than expected counts as absent.
struct ChunkToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};
struct StreamChunk {
  bool object = false;  // the event is a JSON object (nothing else is read)
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> created;  // the upstream's Unix time, when a count
  std::string content;    // choices[0].delta.content
  std::string reasoning;  // choices[0].delta.reasoning_content
  std::vector<ChunkToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  // The stop sequence the upstream says it matched: choices[0].stop_reason
  // (vLLM) or stopping_word (llama.cpp), when a string.
  std::optional<std::string> matched_stop;
  std::optional<TokenUsage> usage;  // when `usage` is an object
  // An error the upstream told inside the stream (`"error":{"message":…}`
  // or `"error":"…"`): its message.
  std::optional<std::string> error;
};

// A whole chat completion (choices[0].message: content, reasoning_content,
// tool_calls; finish_reason; usage) as the chat-completions event stream
// that would have told it, ending with [DONE]; none when the body is not a
// completion.
std::optional<std::string> completion_as_stream(std::string_view body);

// Reads one event's JSON without building a tree; fails exactly where
// read_json fails. Without `ids`, `id`, `model` and `created` are not kept
// (a stream names them in every event; a translator needs them once).
Result<StreamChunk, ReadError> read_stream_chunk(std::string_view text, bool ids = true);

// What read_usage finds in the document read_json would read from `text`,
// without building it; fails exactly where read_json fails.
Result<TokenUsage, ReadError> read_document_usage(std::string_view text, const UsageNames& names = {});
// The usage of a whole answer. When the document's last member is `usage`
// holding an object (as OpenAI, vLLM and llama.cpp write answers), only
// that object is read, from the end; else the document is read as
// read_document_usage reads it.
Result<TokenUsage, ReadError> read_answer_usage(std::string_view text, const UsageNames& names = {});

}  // namespace corvanth::api
