// http/client/transfer.hpp: one call to an upstream: its request, its
// connection while it has one (plain, through a proxy, or TLS), the answer's
// reader, its time limits, and how it failed. Lives on the thread of the
// coroutine that made it. For the client's own files.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client/client.hpp"
#include "http/client/pool.hpp"
#include "http/client/response_reader.hpp"
#include "http/client/url.hpp"

namespace corvanth::http {

std::string_view own_via_field();

// One call: its request, its connection while it has one, and what its
// reader has not taken yet. Lives on one thread.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, const ClientSettings& settings)
      : pool_(std::move(pool)), settings_(settings), start_(Clock::now()) {
    deadline_ = settings.total_timeout.count() > 0 ? start_ + settings.total_timeout : Clock::time_point::max();
    pool_->started(this);
  }
  ~Transfer() {
    if (departure) departure->forget(departure_id);
    pool_->ended(this);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  enum class Step { Ok, Retry, Failed };

  // Points the call at `url_text`; false (with the error) when it is not a
  // URL the client can call.
  bool aim(std::string url_text, const Client& client);
  // Connects (or takes an idle connection), sends the request and reads
  // the answer's head.
  // `fresh`: never an idle connection (the retry after one failed).
  asio::awaitable<Step> exchange_head(const Client& client, bool fresh = false);
  // Reads once more of the body; false when the call failed (error()).
  asio::awaitable<bool> pump();
  // Reads a redirect's body to its end (a small one), so that its
  // connection can be used again.
  asio::awaitable<void> drain();

  void cancel() {
    cancelled_ = true;
    interrupt();
  }
  // The executor of its connection; none when it has none.
  asio::any_io_executor executor() { return conn_ ? conn_->lowest().get_executor() : asio::any_io_executor(); }
  // The call ends within `most` from now, if not sooner.
  void shorten_deadline(Clock::duration most) { deadline_ = std::min(deadline_, Clock::now() + most); }
  void abandon() {
    abandoned_ = true;
    interrupt();
  }
  void check_deadline(Clock::time_point now) {
    if (timed_out_ || failed_) return;
    if (now >= deadline_ || (phase_ == Phase::Connecting && now >= connect_deadline_)) {
      timed_out_ = true;
      interrupt();
    }
  }

  // For the reader.
  const wire::Head& head() const { return reader_.head(); }
  // The URL this transfer called (after any redirect), as asked.
  const std::string& url_text() const { return url_text_; }
  bool done() const { return reader_.state() == wire::ResponseReader::State::Done; }
  bool failed() const { return failed_; }
  bool gone() const { return cancelled_ || abandoned_; }
  const ClientError& error() const { return error_; }
  std::string body;  // decoded body bytes not yet handed out
  std::uint64_t max_body() const { return settings_.max_body; }
  // The body is past the limit of a whole read: the call ends.
  void too_large() {
    fail_own("the body is larger than " + std::to_string(settings_.max_body) + " bytes");
    interrupt();
  }

  std::shared_ptr<Departure> departure;
  std::uint64_t departure_id = 0;
  std::string method;
  std::string request_body;
  std::vector<Header> request_headers;
  std::shared_ptr<const wire::Url> url;
  bool redirected = false;  // the call follows a redirect: no link-local address is dialled

 private:
  enum class Phase { Connecting, Sending, Waiting, Reading };

  asio::awaitable<bool> connect(const Client& client, bool fresh);
  asio::awaitable<bool> tunnel();
  asio::awaitable<bool> handshake(const Client& client);
  asio::awaitable<std::pair<error_code, std::size_t>> read_some();
  void build_head();
  void interrupt() {
    if (resolver_) resolver_->cancel();
    if (conn_) conn_->close();
  }
  // The connection goes back to the pool when the answer ended cleanly and
  // nothing follows it; else it is closed.
  void settle() {
    if (!conn_) return;
    if (done() && !failed_ && head().keep_alive && conn_->end == conn_->at && !gone() && !timed_out_ &&
        conn_->lowest().is_open()) {
      pool_->put(std::move(conn_), settings_.idle_connection);
    } else {
      conn_->close();
      conn_.reset();
    }
  }
  // The answer is whole: its connection is settled, unless bytes came after
  // the answer's end (a second answer nobody asked for), which fail the
  // call.
  bool ended_cleanly() {
    if (conn_ && conn_->end != conn_->at) return fail(Failure::WeirdReply, "the upstream sent bytes after the end of its answer");
    settle();
    return true;
  }
  // A failure: the error as the gateway reports it (see ClientError).
  bool fail(Failure failure, std::string detail);
  // An end of the gateway's own making, with its own cause.
  bool fail_own(std::string cause, Failure failure = Failure::Gateway, std::string detail = {});
  bool fail_interrupted();
  bool fail_read(const error_code& ec);

  std::shared_ptr<Pool> pool_;
  const ClientSettings& settings_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  Clock::time_point connect_deadline_ = Clock::time_point::max();
  Phase phase_ = Phase::Connecting;
  std::string url_text_;  // as asked (redacted wherever shown)
  std::optional<wire::Url> proxy_;
  std::string proxy_text_;
  std::unique_ptr<Connection> conn_;
  std::optional<tcp::resolver> resolver_;
  wire::ResponseReader reader_;
  std::uint64_t answer_bytes_ = 0;  // of the answer, in this attempt
  std::uint64_t body_bytes_ = 0;
  int informational_ = 0;  // the last 1xx status seen
  bool cancelled_ = false;
  bool abandoned_ = false;
  bool timed_out_ = false;
  bool failed_ = false;
  ClientError error_;
};

}  // namespace corvanth::http
