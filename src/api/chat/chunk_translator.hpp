// api/chat/chunk_translator.hpp: the frame every translator of a chat-completions
// event stream into another dialect's events shares. It reads the stream's
// data lines however the chunks are cut, takes the id and model from the
// first event, keeps the token counts the stream reports, turns an error told
// inside the stream into the dialect's error event, and ends the stream as
// failed past its limits (a line over 1 MiB, or more held than `max_held`
// bytes). A dialect's translator says what its events are: the start, each
// chunk's content, the end and the error event.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/chat/call_order.hpp"
#include "api/chat/data_lines.hpp"
#include "api/chat/stream.hpp"

namespace corvanth::api {

class ChunkTranslator {
 public:
  virtual ~ChunkTranslator() = default;
  ChunkTranslator(const ChunkTranslator&) = delete;
  ChunkTranslator& operator=(const ChunkTranslator&) = delete;

  // Appends the events the chunk completes.
  void feed(std::string_view chunk, std::string& out);
  // Appends the end of a complete stream.
  virtual void finish(std::string& out) = 0;
  // Appends the dialect's error event: the stream broke after its first byte.
  virtual void fail(std::string_view message, std::string& out) = 0;
  // The token counts the stream reported, if it did.
  std::optional<TokenUsage> usage() const;
  // Whether the chat stream said it ended ("[DONE]").
  bool done() const { return lines_.saw_done(); }
  // Whether the chat stream told its end in any way: a finish reason, or
  // "[DONE]". A stream cut before either is not whole.
  bool told_end() const { return done() || !finish_reason_.empty(); }
  // The error the upstream told inside the stream, or why the stream was
  // ended (its error event went out; nothing follows it); empty: none.
  const std::string& failed() const { return failed_; }

 protected:
  explicit ChunkTranslator(std::size_t max_held) : max_held_(max_held) {}

  // The dialect's first events, when started_ is not yet set (it sets it):
  // at the first event, with id_, model_ and created_ read, or at an end
  // before any.
  virtual void start(std::string& out) = 0;
  // The events of one chunk, after start (its counts are read).
  virtual void on_chunk(StreamChunk& chunk, std::string& out) = 0;
  // What the translator holds beyond the held calls (text it repeats at the end).
  virtual std::size_t held_bytes() const { return 0; }
  // Lets go of what it held beyond the calls: the stream failed.
  virtual void drop_held() {}

  bool started_ = false;
  std::string id_;     // the first event's id
  std::string model_;  // the first event's model, when it names one
  std::optional<std::uint64_t> created_;  // the first event's Unix time, when it says one
  ToolCallOrder calls_;
  std::string finish_reason_;
  TokenUsage usage_;  // the last counts the stream told
  std::string failed_;
  std::size_t max_held_;

 private:
  void on_payload(std::string_view payload, std::string& out);

  // No chat event comes near 1 MiB: a longer line ends the stream as broken.
  static constexpr std::size_t kMaxLine = 1u << 20;
  DataLines lines_{kMaxLine};
  bool usage_seen_ = false;
};

}  // namespace corvanth::api
