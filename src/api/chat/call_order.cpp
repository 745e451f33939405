/*
 * Lets mixed tool-call pieces reach the sink one call after another. piece passes text of the open
 * call straight on and feeds it to that call's JsonEnd, whose bracket count says when the
 * arguments are whole; pieces of waiting calls gather in held_. Once the open call has ended,
 * advance starts held calls in arrival order until one is unfinished, and flush stops waiting for
 * ends.
 */
#include "api/chat/call_order.hpp"

namespace corvanth::api {

void JsonEnd::feed(std::string_view text) {
  for (char c : text) {
    if (ended_) return;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n': break;
      case '{':
      case '[': ++depth_; break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        // Brackets inside strings never reach this switch: {"a":"}"} goes to depth 1, skips the
        // quoted brace and ends on the last one.
        ended_ = depth_ == 0;
        break;
      case '"':
        if (depth_ == 0) ended_ = true;  // not an object: nothing to wait for
        in_string_ = true;
        break;
      default:
        if (depth_ == 0) ended_ = true;
    }
  }
}

void ToolCallOrder::start(Held call, Sink& sink) {
  sink.open_call(call.id, call.name);
  open_ = Open{call.index, std::move(call.id), {}};
  if (!call.arguments.empty()) {
    sink.call_arguments(call.arguments);
    open_->end.feed(call.arguments);
  }
}

void ToolCallOrder::advance(Sink& sink) {
  while (open_ && open_->end.ended() && !held_.empty()) {
    Held next = std::move(held_.front());
    held_.pop_front();
    // Takes off what piece added for this call, the name and arguments but not the id, while next
    // still has them.
    held_bytes_ -= next.name.size() + next.arguments.size();
    start(std::move(next), sink);
  }
}

void ToolCallOrder::flush(Sink& sink) {
  while (!held_.empty()) {
    // A call that advance has just started may be unfinished too, so the end is forced again on
    // each round.
    if (open_) open_->end.force();
    advance(sink);
  }
}

void ToolCallOrder::clear() {
  open_.reset();
  held_.clear();
  held_bytes_ = 0;
}

void ToolCallOrder::piece(const ChunkToolCall& p, Sink& sink) {
  Held* held = nullptr;
  bool in_open = false;
  if (p.id) {
    if (open_ && open_->id == p.id) {
      in_open = true;
    } else {
      for (Held& h : held_) {
        if (h.id == p.id) {
          held = &h;
          break;
        }
      }
    }
  } else {
    // Searched from the back, so of two held calls with one index the later gets the piece; the
    // open call is tried only when no held one matches.
    for (auto it = held_.rbegin(); it != held_.rend() && held == nullptr; ++it) {
      if (it->index == p.index) held = &*it;
    }
    in_open = held == nullptr && open_ && open_->index == p.index;
  }
  if (in_open) {
    if (p.arguments.empty()) return;
    sink.call_arguments(p.arguments);
    open_->end.feed(p.arguments);
    advance(sink);
    return;
  }
  if (held != nullptr) {
    held->arguments += p.arguments;
    held_bytes_ += p.arguments.size();
    return;
  }
  if (!p.id && !p.name) return;  // more of a call already told whole, or of none
  Held call{p.index, p.id, p.name.value_or(std::string()), p.arguments};
  if (open_ && (!open_->end.ended() || !held_.empty())) {
    held_bytes_ += call.name.size() + call.arguments.size();
    held_.push_back(std::move(call));
    return;
  }
  start(std::move(call), sink);
}

}  // namespace corvanth::api
