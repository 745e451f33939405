// server/stream_relay.hpp: relays an upstream's event stream to the client
// chunk by chunk (unchanged, or through the client dialect's translator),
// while it reads the token counts that the
// stream's data lines report, and logs the stream's end or break. It holds
// at most one chunk and one unfinished line (64 KiB) at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client/client.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/dialect.hpp"

namespace corvanth::server {

// Examines complete lines of an event stream; keeps the unfinished one.
class LineScanner {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  // Calls on_data(payload) for every "data:" line of `chunk` (one optional
  // blank after the colon removed), in order.
  template <class F>
  void feed(std::string_view chunk, F&& on_data);

 private:
  static void examine(std::string_view line, auto& on_data);
  std::string pending_;
};

// The token counts of one data payload, when both are present and not both 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_usage(std::string_view payload);

class StreamRelay final : public http::BodySource {
 public:
  StreamRelay(std::unique_ptr<http::ClientResponse> upstream, std::string name,
              std::optional<std::string> profile, bool local, std::shared_ptr<const AppState> state,
              std::unique_ptr<EventTranslator> events = nullptr, StreamUsageForm usage = StreamUsageForm::Chat);
  boost::asio::awaitable<http::BodyItem> next() override;
  void abandon() override;

 private:
  // The upstream's next piece, counted and logged.
  boost::asio::awaitable<http::BodyItem> next_upstream();
  void record_usage(std::uint64_t prompt, std::uint64_t completion);
  void record_translated_usage();

  bool abandoned_ = false;
  bool finished_ = false;  // the upstream ended; only the translator's tail was left
  std::unique_ptr<http::ClientResponse> upstream_;
  std::string name_;
  std::optional<std::string> profile_;
  bool local_;
  std::shared_ptr<const AppState> state_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  LineScanner lines_;
  std::unique_ptr<EventTranslator> events_;  // none: the events go out unchanged
  StreamUsageForm usage_form_;
  // Native events that carry their counts (Anthropic's, Responses'):
  // recorded once, at the end.
  std::uint64_t native_input_ = 0;
  std::uint64_t native_output_ = 0;
};

template <class F>
void LineScanner::feed(std::string_view chunk, F&& on_data) {
  std::size_t nl = chunk.find('\n');
  if (nl == std::string_view::npos) {
    pending_.append(chunk);
    if (pending_.size() > kMaxLine) pending_.clear();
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
  if (chunk.size() - start <= kMaxLine) pending_.assign(chunk.substr(start));
}

void LineScanner::examine(std::string_view line, auto& on_data) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") return;
  on_data(payload);
}

}  // namespace corvanth::server
