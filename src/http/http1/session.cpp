// HTTP/1.1 with Boost.Beast: one coroutine per connection, keep-alive and
// pipelined requests in order, "Expect: 100-continue", chunked streaming
// responses that end without the final chunk after an error.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/session.hpp"

namespace corvanth::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// A connection that sends nothing for this long while no request of it is
// being answered is closed.
constexpr auto kIdle = std::chrono::seconds(300);

using Clock = std::chrono::steady_clock;

// One timer per connection, armed once per idle period rather than once per
// read: the reads only note the time.
struct Watchdog {
  explicit Watchdog(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
  tcp::socket& socket;
  asio::steady_timer timer;
  Clock::time_point last = Clock::now();
  bool busy = false;
  bool done = false;

  static asio::awaitable<void> run(std::shared_ptr<Watchdog> self) {
    while (!self->done) {
      self->timer.expires_at(self->last + kIdle);
      co_await self->timer.async_wait(nothrow);
      if (self->done) co_return;
      if (!self->busy && Clock::now() - self->last >= kIdle) {
        boost::system::error_code ignored;
        self->socket.close(ignored);
        co_return;
      }
      if (self->busy) self->last = Clock::now();
    }
  }
};

Request to_request(bhttp::request<bhttp::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.headers.reserve(16);
  for (const auto& f : msg) {
    r.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  }
  r.body = std::move(msg.body());
  return r;
}

// After an answer that leaves unread request bytes, read and discard what the
// client still sends for a short while, so closing does not reset the
// connection before the client has read the answer.
asio::awaitable<void> linger_close(tcp::socket& stream) {
  beast::error_code ec;
  stream.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(stream.get_executor(), std::chrono::seconds(2));
  limit.async_wait([&stream](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      stream.close(ignored);
    }
  });
  char sink[16384];
  std::size_t total = 0;
  while (total < (8u << 20)) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
    if (rec) break;
    total += n;
  }
  limit.cancel();
  stream.close(ec);
}

bool answer_has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The head of an answer: status line, the handler's fields in order, then
// Connection when the version's default does not hold, and the framing
// (a length, or chunked when `length` is empty). Statuses that carry no body
// (1xx, 204, 304) get no framing field.
std::string answer_head(const Response& res, bool keep_alive, unsigned version, std::optional<std::size_t> length) {
  std::string out;
  std::size_t size = 64;
  for (const Header& h : res.headers) size += h.name.size() + h.value.size() + 4;
  out.reserve(size);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const Header& h : res.headers) {
    if (h.name.empty()) {  // a group of whole lines
      out += h.value;
      continue;
    }
    out += h.name;
    out.append(": ", 2);
    out += h.value;
    out.append("\r\n", 2);
  }
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  // An HTTP/1.0 client knows no chunked framing: its streamed body ends
  // with the connection.
  if (!answer_has_no_body(res.status) && (length || version != 10)) {
    if (length) {
      out += "Content-Length: ";
      out += std::to_string(*length);
      out += "\r\n";
    } else {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  out += "\r\n";
  return out;
}

// Writes what the socket takes at once, without waiting for a turn of the
// event loop (an answer or a chunk usually fits the socket's buffer whole),
// then the rest, if any, asynchronously. The socket is in non-blocking mode.
template <typename Buffers>
asio::awaitable<bool> send_all(tcp::socket& stream, const Buffers& buffers) {
  boost::system::error_code ec;
  const std::size_t n = stream.write_some(buffers, ec);
  if (!ec && n == asio::buffer_size(buffers)) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  auto [wec, wn] = co_await asio::async_write(stream, rest, nothrow);
  co_return !wec;
}

// Watches a connection while one of its requests is handled and answered:
// when the client closes its side (or the connection fails), the request's
// departure is told, which ends its upstream calls. Bytes of a pipelined
// request end the watch without effect.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& socket, std::shared_ptr<Departure> departure)
      : state_(std::make_shared<State>(State{std::move(departure)})) {
    const int fd = socket.native_handle();
    socket.async_wait(tcp::socket::wait_read,
                      asio::bind_cancellation_slot(signal_.slot(), [st = state_, fd](boost::system::error_code ec) {
                        if (ec || !st->active) return;
                        char c;
                        const ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                          st->departure->leave();
                        }
                      }));
  }
  ~ClientWatch() {
    state_->active = false;
    signal_.emit(asio::cancellation_type::all);
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  struct State {
    std::shared_ptr<Departure> departure;
    bool active = true;
  };
  asio::cancellation_signal signal_;
  std::shared_ptr<State> state_;
};

asio::awaitable<bool> write_whole(tcp::socket& stream, Response& res, bool keep_alive,
                                  unsigned version) {
  const bool body = !answer_has_no_body(res.status);
  const std::string head = answer_head(res, keep_alive, version, res.body.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(res.body.data(), body ? res.body.size() : 0)};
  co_return co_await send_all(stream, buffers);
}

asio::awaitable<bool> write_stream(tcp::socket& stream, Response& res, bool keep_alive,
                                   unsigned version, Departure& departure) {
  const std::string head = answer_head(res, keep_alive, version, std::nullopt);
  if (!co_await send_all(stream, asio::buffer(head))) co_return false;
  if (answer_has_no_body(res.status)) co_return true;  // nothing may follow such a head
  std::unique_ptr<BodySource> source = std::move(res.stream);
  // The client's departure (seen by the ClientWatch) abandons the source at
  // once: its upstream transfer ends without waiting for the next chunk.
  if (departure.gone()) source->abandon();
  struct Listen {
    Departure& d;
    std::uint64_t id;
    ~Listen() { d.forget(id); }
  } listen{departure, departure.on_leave([src = source.get()] { src->abandon(); })};
  for (;;) {
    BodyItem item = co_await source->next();
    if (item.kind == BodyItem::Kind::Error) co_return false;
    if (item.kind == BodyItem::Kind::End) {
      if (version == 10) co_return true;  // the close ends the body
      co_return co_await send_all(stream, bhttp::make_chunk_last());
    }
    if (item.data.empty()) continue;
    // A failed write means the client went away: dropping the source ends
    // the upstream transfer.
    const bool sent = version == 10 ? co_await send_all(stream, asio::buffer(item.data))
                                    : co_await send_all(stream, bhttp::make_chunk(asio::buffer(item.data)));
    if (!sent) co_return false;
  }
}

asio::awaitable<void> write_simple(tcp::socket& stream, bhttp::status status) {
  bhttp::response<bhttp::string_body> out{status, 11};
  out.keep_alive(false);
  out.prepare_payload();
  co_await bhttp::async_write(stream, out, nothrow);
}

}  // namespace

asio::awaitable<void> run_http1(tcp::socket socket, std::string preread,
                                std::shared_ptr<const Handler> handler, std::shared_ptr<FirstRequest> first,
                                std::shared_ptr<ServerCounters> counters) {
  tcp::socket stream(std::move(socket));
  first->on_expiry([&stream] {
    boost::system::error_code ignored;
    stream.close(ignored);
  });
  struct Disarm {
    FirstRequest& f;
    ~Disarm() { f.met(); }
  } disarm{*first};
  {
    boost::system::error_code ignored;
    stream.non_blocking(true, ignored);  // for send_all
  }
  auto watchdog = std::make_shared<Watchdog>(stream);
  asio::co_spawn(stream.get_executor(), Watchdog::run(watchdog), LogFailure{"Connection watchdog"});
  beast::flat_buffer buf;
  // Beast reads as much as the buffer has room for: without room, a large
  // body would arrive 512 bytes per read.
  buf.reserve(64 * 1024);
  buf.commit(asio::buffer_copy(buf.prepare(preread.size()), asio::buffer(preread)));

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // The announced length is checked below, once the head is complete, so
    // that an oversized body still gets its own answer.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, nothrow);
    watchdog->last = Clock::now();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_simple(stream, bhttp::status::request_header_fields_too_large);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await write_simple(stream, bhttp::status::bad_request);
      }
      break;
    }

    auto& head = parser.get();
    Request::Body body_state = Request::Body::Complete;
    std::string body_error;
    bool drain = false;
    if (parser.content_length() && *parser.content_length() > kMaxBody) {
      body_state = Request::Body::TooLarge;
      drain = true;
    } else {
      parser.body_limit(kMaxBody);
      if (bhttp::token_list(head[bhttp::field::expect]).exists("100-continue") ||
          beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, nothrow);
        if (cec) break;
      }
      auto [bec, bn] = co_await bhttp::async_read(stream, buf, parser, nothrow);
      if (bec == bhttp::error::body_limit) {
        body_state = Request::Body::TooLarge;
        drain = true;
      } else if (bec == asio::error::eof || bec == bhttp::error::end_of_stream ||
                 bec == bhttp::error::partial_message || bec == asio::error::connection_reset ||
                 bec == asio::error::operation_aborted || bec == asio::error::bad_descriptor) {
        break;  // the client is gone: nobody to answer
      } else if (bec) {
        body_state = Request::Body::Failed;
        body_error = bec.message();
        drain = true;
      }
    }

    first->met();  // a complete request
    bool keep_alive = head.keep_alive() && !drain;
    const unsigned version = head.version();
    Request req = to_request(head);
    req.body_state = body_state;
    req.body_error = std::move(body_error);
    if (body_state != Request::Body::Complete) req.body.clear();

    watchdog->busy = true;
    const std::shared_ptr<Departure> departure = req.departure;
    bool ok = false;
    {
      ExchangeCount exchange(*counters);
      ClientWatch watch(stream, departure);
      Response res = co_await answer_request(*handler, std::move(req));
      if (res.stream && !res.stream->holds_shutdown()) exchange.release();
      if (res.stream && version == 10) keep_alive = false;  // close-delimited
      ok = res.stream ? co_await write_stream(stream, res, keep_alive, version, *departure)
                      : co_await write_whole(stream, res, keep_alive, version);
    }
    watchdog->busy = false;
    watchdog->last = Clock::now();
    if (!ok) break;
    if (drain) {
      watchdog->done = true;
      watchdog->timer.cancel();
      co_await linger_close(stream);
      co_return;
    }
    if (!keep_alive) break;
  }
  watchdog->done = true;
  watchdog->timer.cancel();
  beast::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

}  // namespace corvanth::http
