// api/chat/data_lines.hpp: the payloads of an event stream's "data:" lines, read
// chunk by chunk however the stream is cut. Holds only the unfinished line;
// a line longer than the limit is dropped whole.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanth::api {

class DataLines {
 public:
  explicit DataLines(std::size_t max_line) : max_line_(max_line) {}
  // Calls on_data(payload) for every "data:" line that `chunk` completes
  // (one optional blank after the colon removed; "[DONE]" passed over), in
  // order. A line longer than the limit (its CR counted) is dropped whole,
  // however the stream is cut.
  template <class F>
  void feed(std::string_view chunk, F&& on_data);
  // Whether a "[DONE]" line has gone by.
  bool saw_done() const { return done_; }
  // Whether a line longer than the limit was dropped.
  bool overflowed() const { return overflowed_; }
  // The bytes of the unfinished line held (never more than the limit).
  std::size_t held() const { return pending_.size(); }

 private:
  void examine(std::string_view line, auto& on_data);
  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;  // in a line too long to keep, until its end
  bool done_ = false;
  bool overflowed_ = false;
};

template <class F>
void DataLines::feed(std::string_view chunk, F&& on_data) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    const std::string_view part = chunk.substr(start, nl - start);
    if (skipping_) {
      skipping_ = false;  // the end of a line already dropped
    } else if (!pending_.empty()) {
      // The line that began in an earlier chunk.
      if (pending_.size() + part.size() <= max_line_) {
        pending_.append(part);
        examine(pending_, on_data);
      } else {
        overflowed_ = true;
      }
      pending_.clear();
    } else if (part.size() <= max_line_) {
      examine(part, on_data);
    } else {
      overflowed_ = true;
    }
  }
  // The start of the next line.
  const std::string_view rest = chunk.substr(start);
  if (skipping_ || rest.empty()) return;
  if (pending_.size() + rest.size() > max_line_) {
    pending_.clear();
    overflowed_ = true;
    skipping_ = true;
  } else {
    pending_.append(rest);
  }
}

void DataLines::examine(std::string_view line, auto& on_data) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  on_data(payload);
}

}  // namespace corvanth::api
