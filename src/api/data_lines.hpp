// api/data_lines.hpp: the payloads of an event stream's "data:" lines, read
// chunk by chunk however the stream is cut. Holds only the unfinished line;
// a line longer than the limit is dropped.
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
  // order.
  template <class F>
  void feed(std::string_view chunk, F&& on_data);
  // Whether a "[DONE]" line has gone by.
  bool saw_done() const { return done_; }
  // Whether a line longer than the limit was dropped.
  bool overflowed() const { return overflowed_; }

 private:
  void examine(std::string_view line, auto& on_data);
  std::size_t max_line_;
  std::string pending_;
  bool done_ = false;
  bool overflowed_ = false;
};

template <class F>
void DataLines::feed(std::string_view chunk, F&& on_data) {
  std::size_t nl = chunk.find('\n');
  if (nl == std::string_view::npos) {
    pending_.append(chunk);
    if (pending_.size() > max_line_) {
      pending_.clear();
      overflowed_ = true;
    }
    return;
  }
  // The line that began in an earlier chunk.
  if (!pending_.empty()) {
    pending_.append(chunk.substr(0, nl));
    examine(pending_, on_data);
    pending_.clear();
  } else {
    examine(chunk.substr(0, nl), on_data);
  }
  std::size_t start = nl + 1;
  while ((nl = chunk.find('\n', start)) != std::string_view::npos) {
    examine(chunk.substr(start, nl - start), on_data);
    start = nl + 1;
  }
  if (chunk.size() - start <= max_line_) {
    pending_.assign(chunk.substr(start));
  } else {
    overflowed_ = true;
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
