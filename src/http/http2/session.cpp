// Cleartext HTTP/2 (prior knowledge) with nghttp2. The session is fed bytes
// from the socket; its C callbacks only record what arrived and start
// handlers; one writer at a time drains nghttp2_session_mem_send. Everything
// of a connection runs on the connection's own thread.
#include <nghttp2/nghttp2.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/session.hpp"

namespace corvanth::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// A streamed body waits for the client while this much is still unsent.
constexpr std::size_t kMaxPending = 64 * 1024;
// Concurrent streams a client may open (announced in SETTINGS), and the
// handlers one connection may have at work.
constexpr std::size_t kMaxStreams = 128;
// Request-body bytes one connection may hold for streams not yet handled.
constexpr std::size_t kMaxBuffered = 4 * kMaxBody;
// A connection without streams is closed after this long.
constexpr auto kIdle = std::chrono::seconds(300);
using Clock = std::chrono::steady_clock;

struct Stream {
  std::int32_t id = 0;
  Request req;
  bool closed = false;
  std::string out;  // response bytes not yet taken by nghttp2
  std::size_t out_off = 0;
  bool eof = false;
  bool deferred = false;
  std::unique_ptr<asio::steady_timer> room;  // a pump waits on it for the client to read
  BodySource* source = nullptr;              // while a streamed body flows
  std::shared_ptr<Departure> departure;      // the request's, told when the stream closes
  bool dispatched = false;
  std::size_t buffered = 0;  // body bytes counted against the connection's budget

  std::size_t pending() const { return out.size() - out_off; }
  void wake() {
    if (room) room->cancel();
  }
  // The client reset the stream or the connection ended.
  void close() {
    closed = true;
    wake();
    if (source != nullptr) source->abandon();
    if (departure) departure->leave();
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Handler> handler, std::shared_ptr<FirstRequest> first,
             std::shared_ptr<ServerCounters> counters)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        first_(std::move(first)),
        counters_(std::move(counters)),
        idle_(socket_.get_executor()) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string preread) {
    struct Disarm {
      FirstRequest& f;
      ~Disarm() { f.met(); }
    } disarm{*first_};
    first_->on_expiry([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close_socket();
    });
    if (!setup()) co_return;
    asio::co_spawn(socket_.get_executor(), watch_idle(shared_from_this()), LogFailure{"HTTP/2 idle watch"});
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    bool ok = feed(preread);
    co_await flush();
    std::array<char, 16384> buf;
    while (ok && !dead_) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), nothrow);
      if (ec) break;
      ok = feed(std::string_view(buf.data(), n));
      co_await flush();
    }
    dead_ = true;
    idle_.cancel();
    for (auto& [id, s] : streams_) s->close();
    streams_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  bool setup() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    return rv == 0;
  }

  void close_socket() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // A connection with no stream open and no handler at work for kIdle is
  // closed, as an idle HTTP/1.1 connection is.
  static asio::awaitable<void> watch_idle(std::shared_ptr<Connection> self) {
    while (!self->dead_) {
      self->idle_.expires_at(self->last_ + kIdle);
      co_await self->idle_.async_wait(nothrow);
      if (self->dead_) co_return;
      if (self->streams_.empty() && self->active_ == 0 && Clock::now() - self->last_ >= kIdle) {
        self->close_socket();
        co_return;
      }
      if (!self->streams_.empty() || self->active_ > 0) self->last_ = Clock::now();
    }
  }

  // Feeds received bytes; false on a fatal protocol error (GOAWAY is queued).
  bool feed(std::string_view data) {
    last_ = Clock::now();
    if (data.empty()) return true;
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()),
                                             data.size());
    return rv >= 0;
  }

  // Writes what the session has to send. Only one writer at a time; a call
  // made while another writes returns at once (the writer picks it up).
  asio::awaitable<void> flush() {
    if (writing_ || dead_) co_return;
    writing_ = true;
    auto self = shared_from_this();
    std::string buf;
    for (;;) {
      buf.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          dead_ = true;
          break;
        }
        if (n == 0) break;
        buf.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (buf.size() >= 65536) break;
      }
      if (buf.empty() || dead_) break;
      auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(buf), nothrow);
      if (ec) {
        dead_ = true;
        break;
      }
    }
    writing_ = false;
    if (dead_) {
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
  }

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Starts the stream's handler on a later turn of the event loop, outside
  // nghttp2's callbacks. A connection has at most kMaxStreams handlers at
  // work (streams its client reset included, until their calls end); past
  // that, a stream is refused.
  void dispatch(const std::shared_ptr<Stream>& s) {
    if (s->dispatched) return;
    s->dispatched = true;
    first_->met();
    buffered_ -= s->buffered;
    s->buffered = 0;
    if (active_ >= kMaxStreams) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    ++active_;
    asio::post(socket_.get_executor(), [self = shared_from_this(), s] {
      asio::co_spawn(self->socket_.get_executor(), handle(self, s), LogFailure{"HTTP/2 stream"});
    });
  }

  static asio::awaitable<void> handle(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s) {
    struct Done {
      Connection& c;
      ~Done() { --c.active_; }
    } done{*self};
    ExchangeCount exchange(*self->counters_);
    if (s->closed || self->dead_) co_return;
    Response res = co_await answer_request(*self->handler_, std::move(s->req));
    if (s->closed || self->dead_) co_return;
    if (res.stream && !res.stream->holds_shutdown()) exchange.release();
    std::vector<std::string> names;
    std::vector<nghttp2_nv> nva;
    const std::string status = std::to_string(res.status);
    const std::string length = std::to_string(res.body.size());
    // The field values point into `names`: it must never reallocate.
    std::size_t fields = res.headers.size() + 2;
    for (const Header& h : res.headers) {
      if (h.name.empty()) fields += static_cast<std::size_t>(std::count(h.value.begin(), h.value.end(), '\n'));
    }
    names.reserve(fields);
    auto add = [&](std::string_view name, std::string_view value) {
      names.emplace_back(name);
      lower_name(names.back());
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names.back().data()),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                               names.back().size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const Header& h : res.headers) {
      if (h.name.empty()) {
        for_each_field_line(h.value, add);
        continue;
      }
      // Connection-specific fields do not exist in HTTP/2.
      if (iequals(h.name, "connection") || iequals(h.name, "transfer-encoding") ||
          iequals(h.name, "keep-alive")) {
        continue;
      }
      add(h.name, h.value);
    }
    if (!res.stream) add("content-length", length);

    nghttp2_data_provider provider;
    provider.source.ptr = s.get();
    provider.read_callback = &read_body;
    const bool has_body = res.stream || !res.body.empty();
    if (!res.stream) {
      s->out = std::move(res.body);
      s->eof = true;
    }
    if (nghttp2_submit_response(self->session_, s->id, nva.data(), nva.size(),
                                has_body ? &provider : nullptr) != 0) {
      co_return;
    }
    co_await self->flush();
    if (res.stream) co_await pump(self, s, std::move(res.stream));
  }

  // Moves a streamed body into the session, waiting while the client has
  // not taken what was already queued.
  static asio::awaitable<void> pump(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s,
                                    std::unique_ptr<BodySource> source) {
    s->room = std::make_unique<asio::steady_timer>(self->socket_.get_executor());
    s->source = source.get();
    struct Detach {
      Stream& s;
      ~Detach() { s.source = nullptr; }
    } detach{*s};
    while (!s->closed && !self->dead_) {
      while (s->pending() >= kMaxPending && !s->closed && !self->dead_) {
        s->room->expires_at(asio::steady_timer::time_point::max());
        co_await s->room->async_wait(nothrow);
      }
      if (s->closed || self->dead_) break;
      BodyItem item = co_await source->next();
      if (s->closed || self->dead_) break;
      if (item.kind == BodyItem::Kind::Error) {
        // What was relayed before the error goes out first: a reset drops
        // the stream's unsent data.
        while (s->pending() > 0 && !s->closed && !self->dead_) {
          s->room->expires_at(asio::steady_timer::time_point::max());
          co_await s->room->async_wait(nothrow);
        }
        if (s->closed || self->dead_) break;
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        co_await self->flush();
        break;
      }
      if (item.kind == BodyItem::Kind::End) {
        s->eof = true;
      } else {
        s->out.append(item.data);
      }
      if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(self->session_, s->id);
      }
      co_await self->flush();
      if (s->eof) break;
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->pending());
    std::memcpy(buf, s->out.data() + s->out_off, n);
    s->out_off += n;
    if (s->out_off == s->out.size()) {
      s->out.clear();
      s->out_off = 0;
    } else if (s->out_off > s->out.size() / 2) {
      s->out.erase(0, s->out_off);
      s->out_off = 0;
    }
    if (s->pending() < kMaxPending || s->pending() == 0) s->wake();
    if (s->pending() == 0) {
      if (s->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->departure = s->req.departure;
    s->req.http2 = true;
    c->streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = c->find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":path") {
      s->req.target = v;
    } else if (n == ":authority") {
      // The request's host, as HTTP/1.1's Host header gives it.
      if (!s->req.header("host")) s->req.headers.push_back(Header{"host", std::string(v)});
    } else if (!n.empty() && n[0] != ':') {
      s->req.headers.push_back(Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto s = c->find(id);
    if (!s) return 0;
    if (s->req.body_state != Request::Body::Complete) return 0;
    if (s->req.body.size() + len > kMaxBody) {
      s->req.body_state = Request::Body::TooLarge;
      c->buffered_ -= s->buffered;
      s->buffered = 0;
      s->req.body.clear();
      s->req.body.shrink_to_fit();
      return 0;
    }
    // Unfinished bodies of one connection share one budget: past it, the
    // stream that would grow it is reset.
    if (c->buffered_ + len > kMaxBuffered) {
      c->buffered_ -= s->buffered;
      s->buffered = 0;
      s->req.body.clear();
      s->req.body.shrink_to_fit();
      s->dispatched = true;  // never handled
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    s->buffered += len;
    c->buffered_ += len;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      if (auto s = c->find(frame->hd.stream_id)) c->dispatch(s);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      c->buffered_ -= it->second->buffered;
      it->second->buffered = 0;
      it->second->close();
      c->streams_.erase(it);
    }
    return 0;
  }

  tcp::socket socket_;
  std::shared_ptr<const Handler> handler_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool writing_ = false;
  bool dead_ = false;
  std::size_t active_ = 0;  // handlers at work
  std::size_t buffered_ = 0;  // request-body bytes of streams not yet handled
  std::shared_ptr<FirstRequest> first_;
  std::shared_ptr<ServerCounters> counters_;
  asio::steady_timer idle_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

asio::awaitable<void> run_http2(tcp::socket socket, std::string preread,
                                std::shared_ptr<const Handler> handler, std::shared_ptr<FirstRequest> first,
                                std::shared_ptr<ServerCounters> counters) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(handler), std::move(first),
                                        std::move(counters));
  co_await c->run(std::move(preread));
}

}  // namespace corvanth::http
