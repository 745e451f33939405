/*
 * Runs one HTTP/1.1 call as coroutines. aim picks the URL and proxy, exchange_head connects, sends
 * and reads up to a final head, pump adds body bytes, and drain finishes a redirect's body so that
 * the same Transfer can go on to the next URL. A cancel or timeout only sets a flag and closes the
 * socket, so code resuming from a wait tests gone() and timed_out_ before it believes the error
 * code. Failures end in fail_own, which records the error and gives up the connection.
 */
#include "http/client/transfer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/url.hpp"
#include "http/client/proxy.hpp"
#include "http/client/tls.hpp"

namespace corvanth::http {
namespace {

// Waits hand back their error code in a tuple instead of throwing it.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string elapsed_ms(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

// One timer serves every active transfer. ticking_ keeps a second wait from starting, and the
// chain stops when no transfer is active. A deadline is noticed only at a tick, so a call can
// overrun it by about kTick.
void Pool::tick() {
  if (ticking_ || active_.empty()) return;
  ticking_ = true;
  ticker_.expires_after(kTick);
  // The weak pointer lets the pool be destroyed while a wait is pending; the handler then does
  // nothing.
  ticker_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->ticking_ = false;
    if (ec) return;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < self->active_.size(); ++i) self->active_[i]->check_deadline(now);
    self->tick();
  });
}

bool Transfer::fail(Failure failure, std::string detail) {
  return fail_own(std::string(failure_text(failure)), failure, std::move(detail));
}

// Always returns false, so that callers can fail and return in one statement. The causes run from
// general to particular, and a detail equal to the cause is not repeated.
bool Transfer::fail_own(std::string cause, Failure failure, std::string detail) {
  failed_ = true;
  ClientError e;
  // Whatever ended a call whose client had left, the client's leaving is why.
  e.failure = cancelled_ && failure == Failure::Gateway ? Failure::ClientGone : failure;
  // Only a final head counts as having reached the body: a failure after status 101 is still
  // reported as one of sending the request.
  e.body = reader_.head_done() && reader_.head().status >= 200;
  e.text = e.body ? "error reading response body" : "error sending request for url (" + redacted_url(url_text_) + ")";
  e.causes.push_back(std::move(cause));
  if (!detail.empty() && detail != e.causes.back()) e.causes.push_back(std::move(detail));
  e.detail = e.with_causes();
  error_ = std::move(e);
  // failed_ is already set here, so settle() closes the connection instead of pooling it.
  settle();
  return false;
}

// The order decides what is reported: a cancel wins even over an earlier failure, an earlier
// failure is kept over a timeout, and what remains counts as the reader having left.
bool Transfer::fail_interrupted() {
  if (cancelled_) return fail(Failure::ClientGone, {});
  if (failed_) return false;
  if (timed_out_) {
    const std::string ms = elapsed_ms(start_);
    if (phase_ == Phase::Connecting) return fail(Failure::ConnectTimeout, "Connection timed out after " + ms + " milliseconds");
    return fail(Failure::Timeout, "Operation timed out after " + ms + " milliseconds with " + std::to_string(body_bytes_) +
                                      " bytes received");
  }
  return fail_own("the reader went away");
}

// interrupt() closes the socket under a pending read, which then ends with an error of its own;
// the flags tell that apart from a real receive failure.
bool Transfer::fail_read(const error_code& ec) {
  if (gone() || timed_out_) return fail_interrupted();
  return fail(Failure::Receive, "Recv failure: " + ec.message());
}

// ---- the request

bool Transfer::aim(std::string url_text, const Client& client) {
  url_text_ = std::move(url_text);
  std::string why;
  url = pool_->parsed(url_text_, why);
  if (!url) return fail(why == failure_text(Failure::UnsupportedScheme) ? Failure::UnsupportedScheme : Failure::BadUrl, {});
  // A redirect may change scheme or host, and the proxy depends on both, so it is chosen anew for
  // each URL.
  proxy_.reset();
  proxy_text_ = client.proxies_.for_host(url->https, url->host);
  if (!proxy_text_.empty()) {
    auto p = wire::parse_url(proxy_text_, &why);
    if (!p || p->https) return fail(Failure::ResolveProxy, "unsupported proxy " + redacted_url(proxy_text_));
    proxy_ = std::move(*p);
  }
  return true;
}

// Writes into the connection's own string, which has to stay unchanged until the asynchronous
// write is over. The size is only an estimate for reserve(); the 4 per header covers the colon,
// space and line end.
void Transfer::build_head() {
  std::size_t size = 64 + method.size() + url->target.size() + url->authority.size() * 2;
  for (const Header& h : request_headers) size += h.name.size() + h.value.size() + 4;
  std::string& h = conn_->head;
  h.clear();
  h.reserve(size);
  h += method;
  h += ' ';
  // Through a proxy, a plain request names its whole URL.
  if (proxy_ && !url->https) h.append("http://").append(url->authority);
  h += url->target;
  h += " HTTP/1.1\r\nHost: ";
  h += url->authority;
  h += "\r\n";
  bool accept = false;
  bool authorization = false;
  for (const Header& x : request_headers) {
    // A line break in a value would end the field early and start another one, so such a header is
    // dropped whole.
    if (!wire::is_token(x.name) || x.value.find_first_of("\r\n") != std::string::npos) continue;
    // Host and Content-Length are written by this function, and a caller's Transfer-Encoding would
    // contradict the length sent with the body.
    if (iequals(x.name, "host") || iequals(x.name, "content-length") || iequals(x.name, "transfer-encoding") ||
        iequals(x.name, "connection") || iequals(x.name, "expect") || iequals(x.name, "via")) {
      continue;
    }
    accept |= iequals(x.name, "accept");
    authorization |= iequals(x.name, "authorization");
    h += x.name;
    h += x.value.empty() ? ":" : ": ";
    // The value is cut at its first null byte; without one, find() gives npos and the whole value
    // is copied.
    h.append(x.value, 0, x.value.find('\0'));
    h += "\r\n";
  }
  if (!accept) h += "Accept: */*\r\n";
  h.append(own_via_field());
  // An Authorization header from the caller wins over credentials in the URL.
  if (!authorization && !url->userinfo.empty()) h.append("Authorization: ").append(wire::basic_credentials(url->userinfo)).append("\r\n");
  // For https the proxy's credentials go into the CONNECT request instead, so that the upstream
  // does not receive them.
  if (proxy_ && !url->https && !proxy_->userinfo.empty()) {
    h.append("Proxy-Authorization: ").append(wire::basic_credentials(proxy_->userinfo)).append("\r\n");
  }
  // A GET without a body sends no length, while a POST with an empty one sends "Content-Length:
  // 0".
  if (method != "GET" || !request_body.empty()) {
    h += "Content-Length: ";
    h += std::to_string(request_body.size());
    h += "\r\n";
  }
  h += "\r\n";
}

// ---- connecting

asio::awaitable<bool> Transfer::connect(const Client& client, bool fresh) {
  const wire::Url& dial = proxy_ ? *proxy_ : *url;
  std::string proxied;
  if (proxy_) proxied.append(url->origin).append(" via ").append(proxy_text_);
  // Direct and proxied connections to one origin get different keys and are never exchanged. The
  // key is a view into proxied or the origin, so a new connection stores its own copy.
  const std::string_view key = proxy_ ? std::string_view(proxied) : std::string_view(url->origin);
  // An idle connection already has its tunnel and TLS session, so both steps are skipped.
  if (auto idle = fresh ? nullptr : pool_->take(key, settings_.idle_connection)) {
    conn_ = std::move(idle);
    co_return true;
  }
  phase_ = Phase::Connecting;
  // This limit also covers the tunnel and the TLS handshake, since the phase stays Connecting
  // until exchange_head starts to send.
  connect_deadline_ = Clock::now() + settings_.connect_timeout;
  const auto executor = co_await asio::this_coro::executor;
  conn_ = std::make_unique<Connection>(executor);
  conn_->key = std::string(key);
  error_code ec;
  if (dial.ip_literal) {
    const tcp::endpoint endpoint(asio::ip::make_address(dial.host, ec), static_cast<unsigned short>(std::stoi(dial.port)));
    if (!ec) std::tie(ec) = co_await conn_->socket.async_connect(endpoint, nothrow);
  } else {
    // The resolver is a member while it runs so that interrupt() can cancel the lookup.
    resolver_.emplace(executor);
    auto [resolved, results] = co_await resolver_->async_resolve(dial.host, dial.port, nothrow);
    resolver_.reset();
    if (gone() || timed_out_) co_return fail_interrupted();
    if (resolved) {
      co_return fail(proxy_ ? Failure::ResolveProxy : Failure::ResolveHost,
                     (proxy_ ? "Could not resolve proxy: " : "Could not resolve host: ") + dial.host);
    }
    // A harmless-looking name can resolve to a link-local address, which only shows here. All
    // results are checked because async_connect may try any of them. With a proxy, the results are
    // the proxy's own addresses.
    if (redirected && !proxy_) {
      for (const auto& r : results) {
        if (wire::is_link_local_host(r.endpoint().address().to_string())) {
          co_return fail(Failure::RefusedAddress, "a redirect to " + dial.host + ", which resolves to a link-local address");
        }
      }
    }
    tcp::endpoint ignored;
    std::tie(ec, ignored) = co_await asio::async_connect(conn_->socket, results, nothrow);
  }
  if (gone() || timed_out_) co_return fail_interrupted();
  if (ec) {
    co_return fail(Failure::Connect,
                   "Failed to connect to " + dial.host + " port " + dial.port + " after " + elapsed_ms(start_) +
                       " ms: " + ec.message());
  }
  tcp::socket& s = conn_->socket;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int keepalive = static_cast<int>(settings_.tcp_keepalive.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepalive, sizeof keepalive);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepalive, sizeof keepalive);
  // The tunnel comes before the handshake, because TLS runs inside it, end to end with the
  // upstream. A plain http call needs no tunnel.
  if (proxy_ && url->https) {
    const bool tunnelled = co_await tunnel();
    if (!tunnelled) co_return false;
  }
  if (url->https) {
    const bool secured = co_await handshake(client);
    if (!secured) co_return false;
  }
  co_return true;
}

// CONNECT through the proxy; its answer is the tunnel's, never the upstream's.
asio::awaitable<bool> Transfer::tunnel() {
  std::string ask = "CONNECT " + url->host + ":" + url->port + " HTTP/1.1\r\nHost: " + url->host + ":" + url->port + "\r\n";
  // The host is stored without brackets, so a colon marks IPv6: "::1" with port 443 becomes
  // "CONNECT [::1]:443".
  if (url->host.find(':') != std::string::npos) {
    ask = "CONNECT [" + url->host + "]:" + url->port + " HTTP/1.1\r\nHost: [" + url->host + "]:" + url->port + "\r\n";
  }
  if (!proxy_->userinfo.empty()) ask += "Proxy-Authorization: " + wire::basic_credentials(proxy_->userinfo) + "\r\n";
  ask += "\r\n";
  auto [wrote, n] = co_await asio::async_write(conn_->socket, asio::buffer(ask), nothrow);
  if (gone() || timed_out_) co_return fail_interrupted();
  if (wrote) co_return fail(Failure::Connect, "Send failure to the proxy: " + wrote.message());
  // A separate reader keeps the proxy's status out of head(). It expects no body, as what follows
  // a successful CONNECT belongs to the tunnel.
  wire::ResponseReader answer;
  answer.no_body_expected();
  std::string none;
  while (!answer.head_done() && answer.state() != wire::ResponseReader::State::Failed) {
    auto [ec, got] = co_await read_some();
    if (gone() || timed_out_) co_return fail_interrupted();
    // Bytes are taken before the error is looked at, since a read can deliver both.
    conn_->at += answer.take(conn_->unread(), none);
    if (ec && !answer.head_done()) answer.closed();
  }
  if (answer.state() == wire::ResponseReader::State::Failed) {
    co_return fail(Failure::Connect, "the proxy's answer to CONNECT: " + answer.error_detail());
  }
  const int status = answer.head().status;
  if (!is_success(status)) {
    co_return fail(Failure::Connect, "CONNECT tunnel failed, response " + std::to_string(status));
  }
  co_return true;
}

asio::awaitable<bool> Transfer::handshake(const Client& client) {
  ssl::context* context = client.tls();
  // A context alone is not enough: make_tls_context returns one even when the named authorities
  // could not be loaded.
  if (context == nullptr || !client.tls_error_.empty()) co_return fail(Failure::CaCerts, client.tls_error_);
  // What a tunnel's answer left unread would be TLS bytes: there are none
  // before the client's hello.
  conn_->at = conn_->end = 0;
  // The socket moves into the TLS stream; from here on reads and writes must go through
  // conn_->tls.
  conn_->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(conn_->socket), *context);
  SSL* ssl = conn_->tls->native_handle();
  // Must precede the handshake: the server name goes out in the first message, and the certificate
  // is checked on the way.
  expect_host(ssl, *url);
  auto [ec] = co_await conn_->tls->async_handshake(ssl::stream_base::client, nothrow);
  if (gone() || timed_out_) co_return fail_interrupted();
  if (ec) {
    if (const std::string problem = certificate_problem(ssl); !problem.empty()) {
      co_return fail(Failure::PeerCertificate, "SSL certificate problem: " + problem);
    }
    co_return fail(Failure::TlsConnect, ec.message());
  }
  co_return true;
}

// ---- reading

asio::awaitable<std::pair<error_code, std::size_t>> Transfer::read_some() {
  Connection& c = *conn_;
  // Unread bytes lie between at and end. An empty buffer restarts at 0; a full one slides its rest
  // forward: with cap 100 and at 60, 40 bytes move to the front and 60 become free.
  if (c.at == c.end) {
    c.at = c.end = 0;
  } else if (c.end == c.cap && c.at > 0) {
    std::memmove(c.buf.get(), c.buf.get() + c.at, c.end - c.at);
    c.end -= c.at;
    c.at = 0;
  }
  if (c.end == c.cap || (c.grow && c.end == 0)) {
    // None yet; full of one unfinished head (or chunk line); or a body that
    // filled every read: room for more.
    const std::size_t cap = c.cap == 0 ? kFirstRead : std::min(c.cap * 2, kMostRead * 4);
    auto grown = std::make_unique<char[]>(cap);
    // Bytes are held here only when at is 0, so copying from the start keeps both positions valid.
    if (c.end > 0) std::memcpy(grown.get(), c.buf.get(), c.end);
    c.buf = std::move(grown);
    c.cap = cap;
    c.grow = false;
  }
  const std::size_t room = c.cap - c.end;
  const auto space = asio::buffer(c.buf.get() + c.end, room);
  auto [ec, n] = c.tls ? co_await c.tls->async_read_some(space, nothrow) : co_await c.socket.async_read_some(space, nothrow);
  c.end += n;
  answer_bytes_ += n;
  // A body read that filled its room asks for a larger buffer, which is made once this one has
  // been emptied.
  c.grow = n == room && c.cap < kMostRead && phase_ == Phase::Reading;
  co_return std::pair{ec, n};
}

asio::awaitable<Transfer::Step> Transfer::exchange_head(const Client& client, bool fresh) {
  // A cancel may arrive between waits, when there is nothing to close, so it is checked before new
  // work starts.
  if (gone()) {
    fail_interrupted();
    co_return Step::Failed;
  }
  if (!conn_) {
    const bool connected = co_await connect(client, fresh);
    if (!connected) co_return Step::Failed;
  }
  const bool reused = conn_->reused;
  phase_ = Phase::Sending;
  build_head();
  // Head and body go out in one gathered write without being joined; both must stay untouched
  // until it completes.
  const std::array<asio::const_buffer, 2> request{asio::buffer(conn_->head), asio::buffer(request_body)};
  auto [wrote, n] = conn_->tls ? co_await asio::async_write(*conn_->tls, request, nothrow)
                               : co_await asio::async_write(conn_->socket, request, nothrow);
  if (gone() || timed_out_) {
    fail_interrupted();
    co_return Step::Failed;
  }
  if (wrote) {
    // A kept connection the upstream has closed since: once more, anew.
    if (reused) {
      conn_.reset();
      co_return Step::Retry;
    }
    fail(Failure::Send, "Send failure: " + wrote.message());
    co_return Step::Failed;
  }
  phase_ = Phase::Waiting;
  answer_bytes_ = 0;
  // Retries and redirects use the same Transfer, so each exchange starts with a new reader.
  reader_ = wire::ResponseReader();
  if (method == "HEAD") reader_.no_body_expected();
  for (;;) {
    if (conn_->at < conn_->end) {
      conn_->at += reader_.take(conn_->unread(), body);
      if (reader_.state() == wire::ResponseReader::State::Failed) {
        fail(reader_.failure(), reader_.error_detail());
        co_return Step::Failed;
      }
      if (reader_.head_done()) {
        const int status = reader_.head().status;
        if (status >= 200) break;
        informational_ = status;
        // A switch of protocols is never an answer; other 1xx heads come
        // before the answer.
        if (status == 101) {
          fail_own("the upstream answered with status 101, which is not a final answer");
          co_return Step::Failed;
        }
        // The next head may already be in the buffer, as when 100 and 200 arrive together, so the
        // loop looks there before reading again.
        reader_ = wire::ResponseReader();
        continue;
      }
    }
    auto [ec, got] = co_await read_some();
    if (gone() || timed_out_) {
      fail_interrupted();
      co_return Step::Failed;
    }
    if (got > 0) continue;
    // Once the request went out whole, it is never sent again, even on a
    // kept connection that now ends without a word: the upstream may have
    // acted on it (a paid call, a tool's side effect).
    if (informational_ != 0) {
      fail_own("the upstream answered with status " + std::to_string(informational_) + ", which is not a final answer");
      co_return Step::Failed;
    }
    // A plain end and a TLS stream cut without its closing message are treated alike: the reader
    // names the failure.
    if (ec != asio::error::eof && ec != ssl::error::stream_truncated) {
      fail_read(ec);
      co_return Step::Failed;
    }
    reader_.closed();
    fail(reader_.failure(), reader_.error_detail());
    co_return Step::Failed;
  }
  phase_ = Phase::Reading;
  body_bytes_ = body.size();
  // An answer can be whole already, such as one without a body; its connection is then settled
  // here and conn_ is empty.
  if (done() && !ended_cleanly()) co_return Step::Failed;
  co_return Step::Ok;
}

asio::awaitable<bool> Transfer::pump() {
  if (failed_) co_return false;
  if (gone() || timed_out_ || !conn_) co_return fail_interrupted();
  auto [ec, got] = co_await read_some();
  if (gone() || timed_out_) co_return fail_interrupted();
  if (got > 0) {
    // Counts decoded bytes by the growth of body, as the raw count would include chunk framing.
    const std::size_t before = body.size();
    conn_->at += reader_.take(conn_->unread(), body);
    body_bytes_ += body.size() - before;
  }
  // Without a declared length the connection's end may be the body's end, so closed() lets the
  // reader decide. An end that arrives after a finished answer is ignored.
  if (ec && reader_.state() == wire::ResponseReader::State::Body) {
    if (ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return fail_read(ec);
    reader_.closed();
  }
  if (reader_.state() == wire::ResponseReader::State::Failed) co_return fail(reader_.failure(), reader_.error_detail());
  if (done()) co_return ended_cleanly();
  co_return true;
}

// Gives up once 64 KiB have gathered: closing the connection is then cheaper than reading on to
// reuse it.
asio::awaitable<void> Transfer::drain() {
  while (!done() && !failed_ && body.size() < 64 * 1024) {
    const bool read = co_await pump();
    if (!read) break;
  }
  body.clear();
  if (!done() && conn_) {
    conn_->close();
    conn_.reset();
  }
  // A redirect's body that fails to arrive must not fail the call. The cancel and timeout flags
  // stay set, so a real interruption still ends the next exchange.
  failed_ = false;
  co_return;
}

}  // namespace corvanth::http
