// server/pipeline/stream_relay.hpp: relays an upstream's event stream to the client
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

#include "api/chat/data_lines.hpp"
#include "http/client/client.hpp"
#include "http/message.hpp"
#include "server/state/app_state.hpp"
#include "server/dialect/dialect.hpp"

namespace corvanth::server {

// The data lines of an upstream's event stream, as the relay reads them for
// their token counts: an unfinished line of up to 64 KiB is held.
class LineScanner : public api::DataLines {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  LineScanner() : DataLines(kMaxLine) {}
};

// The token counts of one data payload, when it reports them
// (TokenUsage::reported).
std::optional<api::TokenUsage> stream_usage(std::string_view payload);

class StreamRelay final : public http::BodySource {
 public:
  StreamRelay(std::unique_ptr<http::ClientResponse> upstream, std::string name,
              std::optional<std::string> profile, bool local, std::shared_ptr<const AppState> state,
              std::unique_ptr<EventTranslator> events = nullptr, const Dialect* native = nullptr,
              std::unique_ptr<Trace> trace = nullptr, LimitLease lease = {}, PoolHold hold = {});
  // Records the request (its trace) in the request log.
  ~StreamRelay() override;
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;
  boost::asio::awaitable<http::BodyItem> next() override;
  void abandon() override;

 private:
  // The upstream's next piece, counted and logged.
  boost::asio::awaitable<http::BodyItem> next_upstream();
  boost::asio::awaitable<http::BodyItem> next_item();
  // The answer's counts, priced, in /stats and the request's record.
  void record_usage(const api::TokenUsage& tokens);
  void record_translated_usage();
  // The stream's end (the upstream's, or the client's after the final
  // event): logged and its counts recorded, once.
  void complete();
  // The upstream told an error inside the stream: logged, counted, the
  // request recorded as broken.
  void stream_failed(std::string_view error);
  // The upstream's stream broke off: logged with its cause, counted, and
  // the request recorded as broken.
  void broken(std::string_view cause, bool connect, bool timeout);

  bool abandoned_ = false;
  bool finished_ = false;  // the upstream ended; only the translator's tail was left
  bool draining_ = false;  // the tail went out; the client's end is next
  std::unique_ptr<http::ClientResponse> upstream_;
  std::string name_;
  std::optional<std::string> profile_;
  bool local_;
  std::shared_ptr<const AppState> state_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  LineScanner lines_;
  std::unique_ptr<EventTranslator> events_;  // none: the events go out unchanged
  // The dialect whose native events the stream carries (their counts are
  // recorded once, at the end); none: chat events.
  const Dialect* native_;
  api::TokenUsage native_usage_;
  // The request's record, finished when the relay ends; none: not recorded.
  std::unique_ptr<Trace> trace_;
  // The request's hold on its profile's limits: reconciled from the
  // stream's counts, ended with the relay.
  LimitLease lease_;
  PoolHold hold_;  // a pooled key's place in flight, for as long as the stream runs
  std::chrono::steady_clock::time_point handed_;  // when the last item went to the client
  bool ended_ = false;                            // the last item (end or break) went out
  // The stream's final event (chat's usage chunk or [DONE], message_stop,
  // response.completed, a translator's tail): read from the upstream, in an
  // item handed to the client, and written (the client asked for more).
  bool final_seen_ = false;
  bool final_handed_ = false;
  bool final_written_ = false;
  bool settled_ = false;  // the end (complete or broken) was logged and counted
  bool upstream_error_ = false;  // a passed-through stream told an error
};

}  // namespace corvanth::server
