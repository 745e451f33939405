// api/chat/call_order.hpp: the tool calls of a chat stream, told one after
// another. A translated answer has one open block (or item) at a time, but a
// chat upstream may interleave its calls' pieces (0, 1, 0, 1). The open call
// is told as its pieces come; a call that starts while the open one's
// arguments are unfinished is held back, whole, until they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "api/chat/stream.hpp"

namespace corvanth::api {

// Whether a JSON text, read piece by piece, has come to its end: its
// outermost object or array closed. A text that does not start with one
// ends at once.
class JsonEnd {
 public:
  void feed(std::string_view text);
  bool ended() const { return ended_; }
  void force() { ended_ = true; }

 private:
  std::uint32_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool ended_ = false;
};

class ToolCallOrder {
 public:
  // What a translator does with the calls, in order.
  class Sink {
   public:
    // Closes what is open and opens the call's block; a call sent without
    // an id (`id` empty) gets one made.
    virtual void open_call(const std::optional<std::string>& id, std::string_view name) = 0;
    // More of the open call's arguments.
    virtual void call_arguments(std::string_view text) = 0;

   protected:
    ~Sink() = default;
  };

  // One piece of a call. A piece with an id belongs to the call with that
  // id; one without, to the latest call with its index. A piece of no call
  // with an id or a name starts one; any other is dropped.
  void piece(const ChunkToolCall& piece, Sink& sink);
  // Tells every held call, in order (before other content, and at the end).
  void flush(Sink& sink);
  // The translator closed the open call (other content began, or the end).
  void closed() { open_.reset(); }
  // Whether a call's block is open.
  bool open() const { return open_.has_value(); }
  // What the held calls take.
  std::size_t held_bytes() const { return held_bytes_; }
  void clear();

 private:
  struct Held {
    std::uint64_t index = 0;
    std::optional<std::string> id;
    std::string name;
    std::string arguments;
  };
  struct Open {
    std::uint64_t index = 0;
    std::optional<std::string> id;
    JsonEnd end;
  };
  void start(Held call, Sink& sink);
  // While the open call's arguments have ended, the next held call opens.
  void advance(Sink& sink);

  std::optional<Open> open_;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace corvanth::api
