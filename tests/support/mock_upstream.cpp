#include "support/mock_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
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

namespace {

class ScriptedBody : public http::BodySource {
 public:
  ScriptedBody(Script s, std::function<void()> on_abandon, std::atomic<std::uint64_t>& streamed)
      : s_(std::move(s)), on_abandon_(std::move(on_abandon)), streamed_(streamed) {}
  // Dropped before its end: the peer went away while a write waited.
  ~ScriptedBody() override {
    if (!ended_ && !abandoned_) on_abandon_();
  }
  asio::awaitable<http::BodyItem> next() override {
    if (!abandoned_ && s_.endless && i_ >= s_.chunks.size() && !s_.chunks.empty()) {
      streamed_ += s_.chunks.back().second.size();
      co_return http::BodyItem{http::BodyItem::Kind::Chunk, s_.chunks.back().second};
    }
    if (!abandoned_ && i_ < s_.chunks.size()) {
      auto& [delay, data] = s_.chunks[i_++];
      if (delay.count() > 0) {
        timer_.emplace(co_await asio::this_coro::executor, delay);
        co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!abandoned_) {
        streamed_ += data.size();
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
    if (timer_) timer_->cancel();
    on_abandon_();
  }

 private:
  Script s_;
  std::function<void()> on_abandon_;
  std::optional<asio::steady_timer> timer_;
  std::atomic<std::uint64_t>& streamed_;
  std::size_t i_ = 0;
  bool abandoned_ = false;
  bool ended_ = false;
};

}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (http::name_equals(h.name, name)) return h.value;
  }
  return "";
}

bool Recorded::has(std::string_view name) const {
  for (const auto& h : headers) {
    if (http::name_equals(h.name, name)) return true;
  }
  return false;
}

MockUpstream::MockUpstream() {
  pool_ = std::move(*http::IoPool::start(1));
  auto server = http::Server::listen(*pool_, {asio::ip::make_address("127.0.0.1"), 0},
                                     [this](http::Request r) { return handle(std::move(r)); });
  server_ = std::move(*server);
  server_->start();
  base_ = "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port());
}

MockUpstream::~MockUpstream() {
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
  abandoned_cv_.notify_all();
}

bool MockUpstream::wait_held(std::size_t n) {
  std::unique_lock lock(mu_);
  return abandoned_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ == n; });
}

void MockUpstream::drop_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

bool MockUpstream::wait_abandoned(std::size_t n) {
  std::unique_lock lock(mu_);
  return abandoned_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return abandoned_ >= n; });
}

asio::awaitable<http::Response> MockUpstream::handle(http::Request req) {
  Script s;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(Recorded{req.method, req.target, req.headers, req.body});
    if (!scripts_.empty()) {
      s = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  if (s.never_answer) {
    // Held until the caller hangs up (counted as abandoned).
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    const auto id = req.departure->on_leave([&t] { t.cancel(); });
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    abandoned_cv_.notify_all();
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    req.departure->forget(id);
    {
      std::lock_guard lock(mu_);
      --held_;
      if (req.departure->gone()) ++abandoned_;
    }
    abandoned_cv_.notify_all();
  }
  http::Response r;
  r.status = s.status;
  r.headers = s.headers;
  if (s.stream) {
    r.stream = std::make_unique<ScriptedBody>(std::move(s), [this] { note_abandoned(); }, streamed_);
  } else {
    r.body = std::move(s.body);
  }
  co_return r;
}

std::string refused_base() {
  // A port bound and never listened on: a connection to it is refused, and
  // no other program can take it while the tests run.
  static const std::string base = [] {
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
