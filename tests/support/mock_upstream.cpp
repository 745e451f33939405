/*
 * Serves scripted HTTP answers from a loopback server and counts what its peers did with them. A
 * test queues scripts; handle() records each request, takes the front script, and returns a fixed
 * body, a ScriptedBody that the server pulls chunk by chunk, or a held answer. The bodies report
 * back through note_streamed() and note_abandoned(), and the wait_ methods sleep on changed_ until
 * those totals fit. The test's thread and the server's thread share the queue and most counters
 * under mu_, while timers are touched on the server's thread.
 */
#include "support/mock_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvanth::testing {

Script event_stream(std::vector<std::string> chunks, bool abort) {
  Script s;
  s.stream = true;
  s.abort = abort;
  s.headers = {{"content-type", "text/event-stream"}};
  for (auto& c : chunks) s.chunks.emplace_back(std::chrono::milliseconds(0), std::move(c));
  return s;
}

namespace asio = boost::asio;

// Turns one Script into a pulled body. abandoned_ and ended_ together make a body count as
// abandoned at most once, whether abandon() is called or it is destroyed midway. The owner is held
// by reference and must outlive it.
class ScriptedBody : public http::BodySource {
 public:
  ScriptedBody(Script s, MockUpstream& owner)
      : s_(std::move(s)), owner_(owner), on_abandon_([&owner] { owner.note_abandoned(); }) {}
  // Dropped before its end: the peer went away while a write waited.
  ~ScriptedBody() override {
    if (!ended_ && !abandoned_) on_abandon_();
  }
  asio::awaitable<http::BodyItem> next() override {
    // Once i_ has passed the last chunk, that chunk is repeated without its delay. With no chunks
    // there is nothing to repeat, so the body goes on to its ending.
    if (!abandoned_ && s_.endless && i_ >= s_.chunks.size() && !s_.chunks.empty()) {
      owner_.note_streamed(s_.chunks.back().second.size());
      co_return http::BodyItem{http::BodyItem::Kind::Chunk, s_.chunks.back().second};
    }
    if (!abandoned_ && i_ < s_.chunks.size()) {
      auto& [delay, data] = s_.chunks[i_++];
      if (delay == Script::kOnCommand) {
        timer_.emplace(co_await asio::this_coro::executor);
        co_await owner_.take_release(*timer_, abandoned_);
      } else if (delay.count() > 0) {
        timer_.emplace(co_await asio::this_coro::executor, delay);
        co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // abandon() may have run during the wait above. The chunk is then neither counted nor sent,
      // and control falls through to the End below.
      if (!abandoned_) {
        owner_.note_streamed(data.size());
        co_return http::BodyItem{http::BodyItem::Kind::Chunk, data};
      }
    }
    if (!abandoned_ && s_.hold_open) {
      timer_.emplace(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ended_ = true;
    if (abandoned_) co_return http::BodyItem{http::BodyItem::Kind::End, {}};
    co_return http::BodyItem{s_.abort ? http::BodyItem::Kind::Error : http::BodyItem::Kind::End, {}};
  }
  void abandon() override {
    if (abandoned_) return;
    abandoned_ = true;
    // Cancelling completes the wait that next() is suspended in, so it resumes at once and sees
    // abandoned_ already set.
    if (timer_) timer_->cancel();
    on_abandon_();
  }

 private:
  Script s_;
  MockUpstream& owner_;
  std::function<void()> on_abandon_;
  std::optional<asio::steady_timer> timer_;
  std::size_t i_ = 0;
  bool abandoned_ = false;
  bool ended_ = false;
};

std::string Recorded::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return "";
}

bool Recorded::has(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

MockUpstream::MockUpstream() {
  pool_ = std::move(*http::IoPool::start(1));
  // Port 0 lets the system choose a free port, which is read back for base_ once the server
  // listens.
  auto server = http::Server::listen(*pool_, {asio::ip::make_address("127.0.0.1"), 0},
                                     [this](http::Request r) { return handle(std::move(r)); });
  server_ = std::move(*server);
  server_->start();
  base_ = "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port());
}

MockUpstream::~MockUpstream() {
  // The thread is stopped and joined before any member goes. server_ is then destroyed ahead of
  // pool_, and mu_ and the counters, declared earlier, outlive both, so a body dropped late can
  // still report.
  pool_->stop();
  pool_->join();
}

void MockUpstream::push(Script s) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(s));
}

std::vector<Recorded> MockUpstream::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void MockUpstream::note_abandoned() {
  {
    std::lock_guard lock(mu_);
    ++abandoned_;
  }
  changed_.notify_all();
}

void MockUpstream::note_streamed(std::size_t n) {
  streamed_ += n;
  changed_.notify_all();
}

// Each pass notes the total and waits for it to move; a full `quiet` without change is success.
// The deadline is checked between passes: with quiet 300 ms and limit 1000 ms, a pass begun at 900
// ms can still return true at 1200 ms.
bool MockUpstream::wait_still(std::chrono::milliseconds quiet, std::chrono::milliseconds limit, std::uint64_t cap) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t seen = streamed_.load();
    if (seen > cap) return false;
    if (!changed_.wait_for(lock, quiet, [&] { return streamed_.load() != seen; })) return true;
  }
  return false;
}

bool MockUpstream::wait_requests(std::size_t n) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

bool MockUpstream::wait_held(std::size_t n) {
  std::unique_lock lock(mu_);
  // Equality, since held_ also falls as callers leave; the request and abandoned totals only grow.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ == n; });
}

void MockUpstream::release() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  // The timers belong to the server's thread: cancelled there.
  asio::post(pool_->context(0), [this] {
    std::lock_guard lock(mu_);
    for (asio::steady_timer* t : waiting_) t->cancel();
  });
}

// Releases are counted, so one given early is kept for the next chunk. If two bodies wait and one
// release comes, both timers are cancelled: the first to resume takes releases_ from 1 to 0, and
// the other finds 0 and waits again.
asio::awaitable<void> MockUpstream::take_release(asio::steady_timer& timer, const bool& abandoned) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (releases_ > 0) {
        --releases_;
        co_return;
      }
      waiting_.push_back(&timer);
    }
    // A timer built without an expiry would complete at once, so this must come before the wait.
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      std::erase(waiting_, &timer);
    }
    if (abandoned) co_return;  // the peer left
  }
}

void MockUpstream::drop_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

bool MockUpstream::wait_abandoned(std::size_t n) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return abandoned_ >= n; });
}

asio::awaitable<http::Response> MockUpstream::handle(http::Request req) {
  // With no script queued the defaults stand: status 200 and the JSON body.
  Script s;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(Recorded{req.method, req.target, req.headers, req.body});
    if (!scripts_.empty()) {
      s = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  changed_.notify_all();
  if (s.never_answer) {
    // Held until the caller hangs up (counted as abandoned).
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    const auto id = req.departure->on_leave([&t] { t.cancel(); });
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    changed_.notify_all();
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // The callback refers to the local timer, so it is removed before that timer goes out of
    // scope.
    req.departure->forget(id);
    {
      std::lock_guard lock(mu_);
      --held_;
      // A wait that ran its full hour is not counted as abandoned; the script's ordinary answer
      // then follows.
      if (req.departure->gone()) ++abandoned_;
    }
    changed_.notify_all();
  }
  http::Response r;
  r.status = s.status;
  r.headers = s.headers;
  if (s.stream) {
    r.stream = std::make_unique<ScriptedBody>(std::move(s), *this);
  } else {
    r.body = std::move(s.body);
  }
  co_return r;
}

std::string refused_base() {
  // A port bound and never listened on: a connection to it is refused, and
  // no other program can take it while the tests run.
  static const std::string base = [] {
    // The descriptor is never closed, as closing it would free the port. A throw leaves the static
    // unset, so the next call tries again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }();
  return base;
}

}  // namespace corvanth::testing
