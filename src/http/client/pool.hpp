// http/client/pool.hpp: the upstream connections of one io_context: each
// connection with the bytes read from it that no answer took yet, and the
// pool that keeps idle ones (watched while idle, closed past the idle
// limit) and ticks the time limits of running calls. One per worker
// thread; never shared across threads. For the client's own files.
#pragma once
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/heap.hpp"
#include "http/client/url.hpp"

namespace corvanth::http {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A connection reads into a buffer of this size at first, growing to hold a
// long head or to take a fast body in fewer reads.
inline constexpr std::size_t kFirstRead = 16 * 1024;
inline constexpr std::size_t kMostRead = 256 * 1024;
// A body read whole grows to its limit at once from this size on.
inline constexpr std::size_t kLargeBody = 4 * 1024 * 1024;
// Time limits are looked at this often while calls run.
inline constexpr auto kTick = std::chrono::milliseconds(100);
// Idle connections one worker keeps at most.
inline constexpr std::size_t kMaxIdle = 2048;

// One upstream connection, plain or TLS, and the bytes read from it that no
// answer has taken yet.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;  // plain connections (moved into `tls` for TLS)
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::string key;
  Clock::time_point idle_since;
  std::uint64_t watch = 0;  // which stay in the pool its watch belongs to
  bool reused = false;
  std::string head;  // the request head being sent (kept for its room)
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0, at = 0, end = 0;
  bool grow = false;  // the last read filled the buffer: a bigger one next

  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }
  void close() {
    error_code ignored;
    lowest().close(ignored);
  }
  std::string_view unread() const { return {buf.get() + at, end - at}; }
  // Whether nothing waits to be read on it: no byte, no close, no TLS
  // record held back. A peek that never blocks.
  bool quiet() {
    if (tls) {
      SSL* ssl = tls->native_handle();
      if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
    }
    char byte;
    const ssize_t n = ::recv(lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

class Transfer;

// The idle connections and running calls of one io_context.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(asio::io_context& ctx) : janitor_(ctx), ticker_(ctx), release_(ctx) {}

  static std::shared_ptr<Pool> for_context(asio::io_context& ctx) {
    thread_local std::unordered_map<asio::io_context*, std::shared_ptr<Pool>> pools;
    auto& p = pools[&ctx];
    if (!p) p = std::make_shared<Pool>(ctx);
    return p;
  }

  // The newest idle connection for `key`; those idle too long, and those
  // the upstream wrote to or closed since, are closed.
  std::unique_ptr<Connection> take(std::string_view key, Clock::duration idle_limit) {
    const auto now = Clock::now();
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->key != key) continue;
      std::unique_ptr<Connection> c = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      // Its watch stays armed through the call: it fires, unheeded, when the
      // answer begins to arrive (cancelling it would cost more), and is
      // armed anew when the connection is idle again.
      if (now - c->idle_since >= idle_limit || !c->quiet()) continue;  // closed as it goes
      c->reused = true;
      return c;
    }
    return nullptr;
  }

  // Keeps a connection whose answer ended exactly at its framing. While it
  // is idle it is watched: a byte or a close from the upstream (a late
  // second answer, a 408 before closing) takes it out, so that no answer
  // ever carries bytes into the next one, as nginx's keep-alive cache does.
  void put(std::unique_ptr<Connection> c, Clock::duration idle_limit) {
    if (!c->quiet()) return;  // something followed the answer: closed
    // The watch of its last stay fired when the answer arrived: the answer
    // could not have come without a byte to read.
    c->idle_since = Clock::now();
    c->at = c->end = 0;
    // A buffer grown for a large answer is not kept idle.
    if (c->cap > kFirstRead) {
      c->buf.reset();
      c->cap = 0;
      c->grow = false;
    }
    c->watch = ++watches_;
    c->lowest().async_wait(tcp::socket::wait_read,
                           [weak = weak_from_this(), raw = c.get(), watch = c->watch](error_code ec) {
                             if (ec == asio::error::operation_aborted) return;
                             if (auto self = weak.lock()) self->drop(raw, watch);
                           });
    idle_.push_back(std::move(c));
    if (idle_.size() > kMaxIdle) idle_.erase(idle_.begin());
    idle_limit_ = idle_limit;
    arm_janitor();
  }

  // A URL as parsed before (the configured upstreams' few), or parsed now;
  // empty with `why` when it is not one.
  std::shared_ptr<const wire::Url> parsed(const std::string& text, std::string& why) {
    for (const auto& [known, url] : urls_) {
      if (known == text) return url;
    }
    auto url = wire::parse_url(text, &why);
    if (!url) return nullptr;
    auto shared = std::make_shared<const wire::Url>(std::move(*url));
    if (urls_.size() >= kMaxUrls) urls_.erase(urls_.begin());
    urls_.emplace_back(text, shared);
    return shared;
  }

  void started(Transfer* t) {
    active_.push_back(t);
    ++calls_;
    tick();
  }
  void ended(Transfer* t) {
    auto it = std::find(active_.begin(), active_.end(), t);
    if (it != active_.end()) {
      *it = active_.back();
      active_.pop_back();
    }
    if (active_.empty()) arm_release();
  }

 private:
  // The idle connection `raw` was written to or closed by its upstream
  // while in the pool (its watch `watch` fired): out.
  void drop(Connection* raw, std::uint64_t watch) {
    std::erase_if(idle_, [&](const std::unique_ptr<Connection>& c) { return c.get() == raw && c->watch == watch; });
  }
  // Once no call has run for a while, free heap goes back to the system:
  // a burst of large answers leaves no resident memory behind it.
  void arm_release() {
    if (release_armed_) return;
    release_armed_ = true;
    release_.expires_after(kQuietSpell);
    release_.async_wait([weak = weak_from_this(), calls = calls_](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->release_armed_ = false;
      if (ec) return;
      if (!self->active_.empty()) return;  // the next ended() arms it again
      if (self->calls_ != calls) {
        self->arm_release();  // calls ran meanwhile: a quiet spell from now
        return;
      }
      release_free_heap();
    });
  }
  // Idle connections past the idle limit are closed; when none is left and
  // no call runs, free heap goes back to the system.
  void arm_janitor() {
    if (janitor_armed_) return;
    janitor_armed_ = true;
    janitor_.expires_after(idle_limit_ + std::chrono::seconds(1));
    janitor_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->janitor_armed_ = false;
      if (ec) return;
      const auto now = Clock::now();
      std::erase_if(self->idle_, [&](const std::unique_ptr<Connection>& c) { return now - c->idle_since >= self->idle_limit_; });
      if (!self->idle_.empty()) {
        self->arm_janitor();
      } else if (self->active_.empty()) {
        release_free_heap();
      }
    });
  }
  void tick();

  std::vector<std::unique_ptr<Connection>> idle_;
  Clock::duration idle_limit_ = std::chrono::seconds(30);
  asio::steady_timer janitor_;
  bool janitor_armed_ = false;
  std::vector<Transfer*> active_;
  asio::steady_timer ticker_;
  bool ticking_ = false;
  static constexpr auto kQuietSpell = std::chrono::seconds(2);
  asio::steady_timer release_;
  bool release_armed_ = false;
  std::uint64_t calls_ = 0;    // calls started, ever
  std::uint64_t watches_ = 0;  // stays in the pool, ever
  static constexpr std::size_t kMaxUrls = 32;
  std::vector<std::pair<std::string, std::shared_ptr<const wire::Url>>> urls_;
};

}  // namespace corvanth::http
