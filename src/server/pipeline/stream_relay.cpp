#include "server/pipeline/stream_relay.hpp"

#include "api/chat/stream.hpp"
#include "common/log.hpp"

namespace corvanth::server {
namespace asio = boost::asio;

std::optional<api::TokenUsage> stream_usage(std::string_view payload) {
  // Most events carry no usage: only a payload that names it (or could, by
  // an escape) is parsed.
  if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  auto u = api::read_document_usage(payload);
  if (!u || !u->reported()) return std::nullopt;
  return *u;
}

StreamRelay::StreamRelay(std::unique_ptr<http::ClientResponse> upstream, std::string name,
                         std::optional<std::string> profile, bool local, std::shared_ptr<const AppState> state,
                         std::unique_ptr<EventTranslator> events, const Dialect* native,
                         std::unique_ptr<Trace> trace, LimitLease lease, PoolHold hold)
    : upstream_(std::move(upstream)),
      name_(std::move(name)),
      profile_(std::move(profile)),
      local_(local),
      state_(std::move(state)),
      start_(std::chrono::steady_clock::now()),
      events_(std::move(events)),
      native_(native),
      trace_(std::move(trace)),
      lease_(std::move(lease)),
      hold_(std::move(hold)),
      handed_(start_) {
  if (trace_) state_->observer->stream_opened();
}

StreamRelay::~StreamRelay() {
  if (!trace_) return;
  state_->observer->stream_closed();
  if (!ended_ && trace_->record.ending == Ending::Complete) trace_->record.ending = Ending::ClientGone;
  trace_->finish();
  state_->observer->record(std::move(trace_->record));
}

void StreamRelay::record_usage(const api::TokenUsage& tokens) {
  const routing::Served served{local_, name_, trace_ ? std::string_view(trace_->record.model) : name_};
  const routing::Spend spent = routing::spend(state_->config, served, tokens);
  state_->usage->record_stream_usage(local_ ? Side::Local : Side::Remote, name_, profile_, tokens, spent);
  lease_.reconcile(tokens.input.value_or(0) + tokens.output.value_or(0), spent.cost_usd.value_or(0));
  if (trace_) trace_->record.take_tokens(tokens, spent);
}

void StreamRelay::record_translated_usage() {
  if (auto counts = events_->usage()) record_usage(*counts);
}

void StreamRelay::complete() {
  if (settled_) return;
  settled_ = true;
  const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start_).count();
  log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", name_, elapsed, bytes_);
  if (native_usage_.reported()) record_usage(native_usage_);
  if (events_) record_translated_usage();
}

void StreamRelay::stream_failed(std::string_view error) {
  const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start_).count();
  log::error(log::kServer, "Stream error from the upstream (model={} elapsed={:.1f}s bytes={}): {}", name_, elapsed,
             bytes_, error.substr(0, 200));
  state_->usage->record_stream_error();
  if (events_) record_translated_usage();
  if (trace_) {
    trace_->record.ending = Ending::Broken;
    state_->observer->upstream_failed(trace_->record.upstream, UpstreamFailure::StreamBroken);
  }
  settled_ = true;  // broken: no completion line, no native counts
}

void StreamRelay::broken(std::string_view cause, bool connect, bool timeout) {
  const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start_).count();
  log::error(log::kServer, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
             name_, elapsed, bytes_, connect, timeout, cause);
  state_->usage->record_stream_error();
  if (trace_) {
    trace_->record.ending = Ending::Broken;
    state_->observer->upstream_failed(trace_->record.upstream, UpstreamFailure::StreamBroken);
  }
}

void StreamRelay::abandon() {
  abandoned_ = true;
  if (final_written_ && !ended_) {
    // The client had the whole answer and left before the upstream's end.
    complete();
    ended_ = true;
  } else if (trace_ && !ended_) {
    trace_->record.ending = Ending::ClientGone;
  }
  upstream_->abandon();
}

asio::awaitable<http::BodyItem> StreamRelay::next() {
  // Asked for more: the last item was written.
  if (final_handed_) final_written_ = true;
  if (!trace_) {
    http::BodyItem item = co_await next_item();
    if (item.kind == http::BodyItem::Kind::Chunk && final_seen_) final_handed_ = true;
    co_return item;
  }
  using Clock = std::chrono::steady_clock;
  trace_->waited += Clock::now() - handed_;  // the client took the last item
  http::BodyItem item = co_await next_item();
  handed_ = Clock::now();
  Trace& t = *trace_;
  if (item.kind == http::BodyItem::Kind::Chunk) {
    if (t.record.bytes == 0) {
      t.record.ttfb_us = static_cast<std::uint64_t>(
          std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(handed_ - t.start).count(), 1));
    }
    t.record.bytes += item.data.size();
    if (final_seen_) final_handed_ = true;
  } else {
    ended_ = true;
  }
  co_return item;
}

asio::awaitable<http::BodyItem> StreamRelay::next_item() {
  for (;;) {
    if (draining_) {
      // The client's answer ends now; the upstream's rest is read and
      // dropped apart from it.
      draining_ = false;
      finished_ = true;
      upstream_->release();
      co_return http::BodyItem{http::BodyItem::Kind::End, {}};
    }
    http::BodyItem item = co_await next_upstream();
    if (!events_) co_return item;
    std::string out;
    if (item.kind == http::BodyItem::Kind::Error) {
      if (!abandoned_) record_translated_usage();
      // The client has had the stream's first byte: the break is told in
      // its dialect, and the stream ends.
      events_->fail("The upstream stream broke off", out);
      events_.reset();
      finished_ = true;
      co_return http::BodyItem{http::BodyItem::Kind::Chunk, std::move(out)};
    }
    if (item.kind == http::BodyItem::Kind::End) {
      events_->finish(out);
      events_.reset();
      if (out.empty()) co_return item;
      finished_ = true;
      final_seen_ = true;
      co_return http::BodyItem{http::BodyItem::Kind::Chunk, std::move(out)};
    }
    events_->feed(item.data, out);
    if (const std::string_view error = events_->failed(); !error.empty()) {
      // The upstream failed inside the stream: its error event went out and
      // the stream ends there, broken.
      stream_failed(error);
      events_.reset();
      finished_ = true;
      upstream_->abandon();
      co_return http::BodyItem{http::BodyItem::Kind::Chunk, std::move(out)};
    }
    if (events_->done()) {
      // The chat stream said it ended: the tail goes out now, and then the
      // client's end, whatever the upstream still sends.
      complete();
      events_->finish(out);
      events_.reset();
      draining_ = true;
      final_seen_ = true;
    }
    if (!out.empty()) co_return http::BodyItem{http::BodyItem::Kind::Chunk, std::move(out)};
  }
}

asio::awaitable<http::BodyItem> StreamRelay::next_upstream() {
  if (finished_) co_return http::BodyItem{http::BodyItem::Kind::End, {}};
  const auto asked = std::chrono::steady_clock::now();
  auto item = co_await upstream_->next_chunk();
  if (trace_) trace_->waited += std::chrono::steady_clock::now() - asked;
  // A client that went away ends the relay with nothing logged or counted.
  if (abandoned_) co_return http::BodyItem{http::BodyItem::Kind::End, {}};
  if (!item) {
    const http::ClientError& e = item.error();
    broken(e.with_causes(), e.connect(), e.timeout());
    co_return http::BodyItem{http::BodyItem::Kind::Error, {}};
  }
  if (!*item) {
    // A body that lasts until the close ends the same way whole or cut:
    // a translated stream that never told its end was cut short.
    if (events_ && upstream_->ends_at_close() && !events_->told_end()) {
      broken("the upstream closed the connection before the stream's end", false, false);
      co_return http::BodyItem{http::BodyItem::Kind::Error, {}};
    }
    complete();
    co_return http::BodyItem{http::BodyItem::Kind::End, {}};
  }
  std::string chunk = std::move(**item);
  bytes_ += chunk.size();
  // A translator reads the events itself (its counts are recorded at the end).
  if (events_) co_return http::BodyItem{http::BodyItem::Kind::Chunk, std::move(chunk)};
  lines_.feed(chunk, [&](std::string_view payload) {
    // An error told inside the stream (chat's `{"error":…}`, Anthropic's
    // error event): relayed as it came, and the stream counted as broken.
    if (payload.find("\"error\"") != std::string_view::npos && !upstream_error_) {
      if (auto read = api::read_stream_chunk(payload, false); read && read->error) {
        upstream_error_ = true;
        stream_failed(*read->error);
      }
    }
    if (native_ != nullptr) {
      final_seen_ |= native_->event_usage(payload, native_usage_);
      return;
    }
    if (auto counts = stream_usage(payload)) {
      record_usage(*counts);
      final_seen_ = true;
    }
  });
  final_seen_ |= lines_.saw_done();
  co_return http::BodyItem{http::BodyItem::Kind::Chunk, std::move(chunk)};
}

}  // namespace corvanth::server
