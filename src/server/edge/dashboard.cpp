/*
 * Builds the answers that show the gateway at work: page files held in memory, the request log as
 * JSON or as a live event stream, metrics text and a one-line summary. All but the page files read
 * the Observer in AppState, and the metrics add the upstream pools when there are any. The
 * stream's answer carries a RequestFeed, which shares ownership of the Observer and polls it for
 * records past the last id it sent. Ids travel with the Observer's run, so a reader can resume
 * after a break, or is told to start over when its id does not fit this run.
 */
#include "server/edge/dashboard.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/url.hpp"
#include "server/observe/prometheus_text.hpp"
#include "server/dialect/dialect.hpp"

namespace corvanth::server {
namespace asio = boost::asio;

namespace {

// The page may load only its own files and talk only to its own origin.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Any kind other than "html" and "js" is served as CSS, so a new kind of file needs its own case
// here.
std::string_view content_type(std::string_view kind) {
  if (kind == "html") return "text/html; charset=utf-8";
  if (kind == "js") return "text/javascript; charset=utf-8";
  return "text/css; charset=utf-8";
}

// Takes decimal digits only: empty text, a sign or a space gives none. Nineteen digits reach at
// most 9999999999999999999, below the 64-bit limit of 18446744073709551615, so the sum cannot
// overflow; every 20-digit text is refused, even one that would fit.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

http::Response bad_request(std::string message) {
  return to_response(routing::ProxyError::message(routing::ProxyError::Kind::InvalidRequest, std::move(message)));
}

// How often the feed looks for new records, and how long it stays silent
// before it sends a comment (so that a gone client is noticed).
constexpr auto kFeedPoll = std::chrono::milliseconds(250);
constexpr auto kFeedKeepAlive = std::chrono::seconds(15);
// Caps the records in one chunk. A reader further behind gets the rest from the following calls of
// next(), which do not wait while there is something to send.
constexpr std::size_t kFeedBatch = 200;

class RequestFeed final : public http::BodySource {
 public:
  // `reset`: the reader's last id is not of this run; it is told to start
  // over, and gets every record still kept.
  RequestFeed(std::shared_ptr<Observer> observer, std::uint64_t after, bool reset)
      : observer_(std::move(observer)), after_(after), reset_(reset) {
    observer_->feed_opened();
  }
  // Pairs with feed_opened() in the constructor; copying is deleted so that one opening is never
  // closed twice.
  ~RequestFeed() override { observer_->feed_closed(); }
  RequestFeed(const RequestFeed&) = delete;
  RequestFeed& operator=(const RequestFeed&) = delete;

  // Gives one chunk per call, or End. With nothing to send it sleeps and looks again, and the
  // silence is measured from the start of this call.
  asio::awaitable<http::BodyItem> next() override {
    auto last_sent = std::chrono::steady_clock::now();
    for (;;) {
      if (abandoned_ || observer_->feeds_closed()) co_return http::BodyItem{http::BodyItem::Kind::End, {}};
      std::string out;
      if (reset_) {
        reset_ = false;
        // The id RUN:0 becomes the reader's last id, so a reconnect before any record has arrived
        // resumes from 0 in this run without a second reset.
        fmt::format_to(std::back_inserter(out), "id: {}:0\nevent: reset\ndata: {{}}\n\n", observer_->run());
      }
      std::vector<RequestRecord> records = observer_->since(after_, kFeedBatch);
      // Records go out in id order without a gap. An id missing from the
      // middle is a record another thread is filing at this moment, or one
      // the log no longer keeps: it is waited for one look, then passed.
      std::uint64_t expect = after_ + 1;
      std::size_t n = 0;
      for (; n < records.size(); ++n) {
        // With after_ at 5 and records 6, 7 and 9, the first look sends 6 and 7 and notes 8 as
        // missing. The next look starts from 7: if 8 has arrived it goes out first, otherwise
        // waited_for_ already equals 8 and 9 is sent.
        if (records[n].id != expect) {
          if (waited_for_ != expect) {
            waited_for_ = expect;
            break;
          }
        }
        expect = records[n].id + 1;
      }
      for (std::size_t i = 0; i < n; ++i) {
        fmt::format_to(std::back_inserter(out), "id: {}:{}\nevent: request\ndata: ", observer_->run(), records[i].id);
        write_record_json(out, records[i]);
        out += "\n\n";
      }
      // Moves only past what was sent, so records held back behind a gap are fetched again on the
      // next look.
      if (n > 0) after_ = records[n - 1].id;
      if (!out.empty()) co_return http::BodyItem{http::BodyItem::Kind::Chunk, std::move(out)};
      if (std::chrono::steady_clock::now() - last_sent >= kFeedKeepAlive) {
        co_return http::BodyItem{http::BodyItem::Kind::Chunk, ": keep-alive\n\n"};
      }
      // Made at the first wait, because the executor is known only inside the running coroutine;
      // later waits in this feed reuse it.
      if (!timer_) timer_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
      timer_->expires_after(kFeedPoll);
      boost::system::error_code ec;
      // A cancelled wait lands in ec instead of throwing. It needs no check here: the top of the
      // loop sees abandoned_ and ends the feed.
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void abandon() override {
    // Set before the cancel, so that the woken next() finds it. With no timer yet, the flag alone
    // ends the feed at its next check.
    abandoned_ = true;
    if (timer_) timer_->cancel();
  }

  // A shutdown ends the feed with the process: a reader that reads nothing
  // (its socket full, or no HTTP/2 window) cannot hold the drain.
  bool holds_shutdown() const override { return false; }

 private:
  std::shared_ptr<Observer> observer_;
  std::uint64_t after_;
  bool reset_;
  std::uint64_t waited_for_ = 0;  // the missing id of the last look
  bool abandoned_ = false;
  std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace

// The limits sit where rounding would add a digit: 9940 gives "9.9k" but 9960 gives "10k", not
// "10.0k"; 999499 gives "999k" but 999500 gives "1.0M", not "1000k". Nothing follows G, so larger
// counts just grow longer.
std::string short_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  const auto scaled = [&](double unit, std::string_view suffix) {
    const double v = static_cast<double>(n) / unit;
    return v < 9.95 ? fmt::format("{:.1f}{}", v, suffix) : fmt::format("{:.0f}{}", v, suffix);
  };
  if (n < 999'500) return scaled(1e3, "k");
  if (n < 999'500'000) return scaled(1e6, "M");
  return scaled(1e9, "G");
}

// The path must match exactly. On none, the router goes on to its other routes.
std::optional<http::Response> dashboard_response(std::string_view path) {
  for (const DashboardFile& f : dashboard_files()) {
    if (f.path != path) continue;
    http::Response r;
    r.status = 200;
    r.headers = {{"content-type", std::string(content_type(f.kind))},
                 {"cache-control", "no-cache"},
                 {"x-content-type-options", "nosniff"}};
    // These headers govern a page as a document, so scripts and styles go without them.
    if (f.kind == "html") {
      r.headers.push_back({"content-security-policy", std::string(kPagePolicy)});
      r.headers.push_back({"x-frame-options", "DENY"});
      r.headers.push_back({"referrer-policy", "no-referrer"});
    }
    r.body.assign(f.data);
    return r;
  }
  return std::nullopt;
}

http::Response requests_response(const AppState& state, const http::Request& req) {
  std::size_t limit = kLogCapacity;
  if (auto text = query_param(req.target, "limit")) {
    auto n = parse_u64(*text);
    if (!n || *n == 0) return bad_request("limit must be a whole number from 1");
    // Clamped before the cast, so a large number means the whole log and cannot be cut short by a
    // narrower size_t.
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kLogCapacity));
  }
  // The run is given once beside the records, so a reader can join it to an id and continue on the
  // stream from RUN:ID.
  std::string out = R"({"run":")" + state.observer->run() + R"(","requests":[)";
  bool first = true;
  for (const RequestRecord& r : state.observer->recent(limit)) {
    if (!first) out.push_back(',');
    first = false;
    write_record_json(out, r);
  }
  out += "]}";
  return json_response(200, std::move(out));
}

http::Response requests_feed(const AppState& state, const http::Request& req) {
  const Observer& log = *state.observer;
  std::uint64_t after = log.last_id();
  bool reset = false;
  // The query wins over the header; with neither, `after` stays at the newest id and only later
  // records are sent.
  std::optional<std::string_view> from = query_param(req.target, "after");
  if (!from) from = req.header("last-event-id");
  if (from) {
    // "RUN:ID" as the events name them, or a bare id.
    std::string_view id = *from;
    std::optional<std::string_view> run;
    if (const std::size_t colon = id.find(':'); colon != std::string_view::npos) {
      run = id.substr(0, colon);
      id.remove_prefix(colon + 1);
    }
    // What follows the first colon must be a plain number, so "x:" and "x:1:2" are answered with
    // 400. In run "x" with last id 40, "x:35" or "35" resumes at 36, while "y:35" or "x:50" starts
    // over.
    auto n = parse_u64(id);
    if (!n) return bad_request("after must be a record id");
    after = *n;
    // An id of another run, or one this run never gave: start over.
    if ((run && *run != log.run()) || after > log.last_id()) {
      after = 0;
      reset = true;
    }
  }
  http::Response r;
  r.status = 200;
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
  // The feed counts as open from here until the stream is destroyed.
  r.stream = std::make_unique<RequestFeed>(state.observer, after, reset);
  return r;
}

namespace {

// The pooled upstreams and their keys (by position, never the key).
void pools_metrics(std::string& out, const UpstreamPools& pools) {
  namespace p = prometheus;
  // Taken once, so every family below describes the same moment. Each family has its own loop
  // because the text format keeps a family's samples together under its header.
  const auto report = pools.report(UpstreamPools::Clock::now(), unix_ms_now());
  p::family(out, "corvanth_upstream_calls_total", "counter", "Calls to an upstream with a pool of keys or fallbacks.");
  for (const auto& u : report) p::sample(out, "corvanth_upstream_calls_total", p::labels({{"upstream", u.name}}), u.calls);
  p::family(out, "corvanth_upstream_failures_total", "counter",
            "Of those, the calls that failed: no answer, a 5xx, a 429, a 401 or a 403.");
  for (const auto& u : report) {
    p::sample(out, "corvanth_upstream_failures_total", p::labels({{"upstream", u.name}}), u.failures);
  }
  p::family(out, "corvanth_upstream_retries_total", "counter", "Calls made again on another key or upstream.");
  for (const auto& u : report) {
    p::sample(out, "corvanth_upstream_retries_total", p::labels({{"upstream", u.name}}), u.retries);
  }
  p::family(out, "corvanth_upstream_up", "gauge", "1 while an upstream is tried, 0 while it is skipped for failing.");
  for (const auto& u : report) {
    p::sample(out, "corvanth_upstream_up", p::labels({{"upstream", u.name}}), u.state == "ready" ? 1 : 0);
  }
  p::family(out, "corvanth_upstream_key_state", "gauge",
            "Each key of an upstream, by its position from 1: 1 for its state (ready, cooling or out).");
  for (const auto& u : report) {
    for (std::size_t k = 0; k < u.keys.size(); ++k) {
      const std::string key = std::to_string(k + 1);
      // One sample per state, so a change moves the 1 instead of leaving an old series behind: a
      // cooling second key gives key 2 ready 0, cooling 1, out 0.
      for (std::string_view state : {"ready", "cooling", "out"}) {
        p::sample(out, "corvanth_upstream_key_state", p::labels({{"upstream", u.name}, {"key", key}, {"state", state}}),
                  u.keys[k].state == state ? 1 : 0);
      }
    }
  }
}

}  // namespace

http::Response metrics_response(const AppState& state) {
  http::Response r;
  r.status = 200;
  r.headers = {{"content-type", "text/plain; version=0.0.4; charset=utf-8"}};
  r.body = state.observer->metrics_text(load_status(state));
  // Appended to the Observer's text; without pools these families are absent, not zero.
  if (state.pools) pools_metrics(r.body, *state.pools);
  return r;
}

http::Response status_line_response(const AppState& state) {
  const Observer::Totals t = state.observer->totals();
  http::Response r;
  r.status = 200;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}};
  // The escapes are UTF-8 bytes, matching the charset above. The space after each one also ends
  // it, since a hex escape takes in any hex digits that follow. Only the token count is shortened.
  r.body = fmt::format("corvanth \xe2\x96\xb8 local {} \xc2\xb7 remote {} \xc2\xb7 fallback {} \xc2\xb7 {} tok local",
                       t.local, t.remote, t.fallbacks, short_count(t.local_tokens));
  return r;
}

}  // namespace corvanth::server
