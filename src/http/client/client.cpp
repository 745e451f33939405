#include "http/client/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/heap.hpp"
#include "common/url.hpp"
#include "http/client/proxy.hpp"
#include "http/client/response_reader.hpp"
#include "http/client/url.hpp"

namespace corvanth::http {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// A connection reads into a buffer of this size at first, growing to hold a
// long head or to take a fast body in fewer reads.
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr std::size_t kMostRead = 256 * 1024;
// A body read whole grows to its limit at once from this size on.
constexpr std::size_t kLargeBody = 4 * 1024 * 1024;
// Time limits are looked at this often while calls run.
constexpr auto kTick = std::chrono::milliseconds(100);
// Idle connections one worker keeps at most.
constexpr std::size_t kMaxIdle = 2048;

std::string elapsed_ms(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

std::string_view own_via_field();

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
    if (conn_ && conn_->end != conn_->at) return fail("Weird server reply", "the upstream sent bytes after the end of its answer");
    settle();
    return true;
  }
  // A failure: the error as the gateway reports it (see ClientError).
  bool fail(std::string cause, std::string detail, bool connect = false);
  bool fail_own(std::string cause);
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

void Pool::tick() {
  if (ticking_ || active_.empty()) return;
  ticking_ = true;
  ticker_.expires_after(kTick);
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

// ---- errors

std::string ClientError::with_causes() const {
  std::string out = text;
  for (const std::string& c : causes) out.append(" \xe2\x86\x92 ").append(c);
  return out;
}

bool Transfer::fail(std::string cause, std::string detail, bool connect) {
  failed_ = true;
  ClientError e;
  const bool head = reader_.head_done() && reader_.head().status >= 200;
  e.text = head ? "error reading response body" : "error sending request for url (" + redacted_url(url_text_) + ")";
  e.body = head;
  e.connect = connect && !head;
  e.causes.push_back(std::move(cause));
  if (!detail.empty() && detail != e.causes.back()) e.causes.push_back(std::move(detail));
  e.detail = e.with_causes();
  error_ = std::move(e);
  settle();
  return false;
}

// Ends of the gateway's own making have their own cause.
bool Transfer::fail_own(std::string cause) {
  fail(std::move(cause), {});
  error_.client_gone = cancelled_;
  return false;
}

bool Transfer::fail_interrupted() {
  if (cancelled_) return fail_own("the client went away");
  if (failed_) return false;
  if (timed_out_) {
    const bool connecting = phase_ == Phase::Connecting;
    const std::string ms = elapsed_ms(start_);
    fail("Timeout was reached",
         connecting ? "Connection timed out after " + ms + " milliseconds"
                    : "Operation timed out after " + ms + " milliseconds with " + std::to_string(body_bytes_) +
                          " bytes received",
         connecting);
    error_.timeout = true;
    return false;
  }
  return fail_own("the reader went away");
}

bool Transfer::fail_read(const error_code& ec) {
  if (gone() || timed_out_) return fail_interrupted();
  return fail("Failure when receiving data from the peer", "Recv failure: " + ec.message());
}

// ---- the request

bool Transfer::aim(std::string url_text, const Client& client) {
  url_text_ = std::move(url_text);
  std::string why;
  url = pool_->parsed(url_text_, why);
  if (!url) return fail(why, {});
  proxy_.reset();
  proxy_text_ = client.proxies_.for_host(url->https, url->host);
  if (!proxy_text_.empty()) {
    auto p = wire::parse_url(proxy_text_, &why);
    if (!p || p->https) return fail("Couldn't resolve proxy name", "unsupported proxy " + redacted_url(proxy_text_), true);
    proxy_ = std::move(*p);
  }
  return true;
}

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
    if (!wire::is_token(x.name) || x.value.find_first_of("\r\n") != std::string::npos) continue;
    if (iequals(x.name, "host") || iequals(x.name, "content-length") || iequals(x.name, "transfer-encoding") ||
        iequals(x.name, "connection") || iequals(x.name, "expect") || iequals(x.name, "via")) {
      continue;
    }
    accept |= iequals(x.name, "accept");
    authorization |= iequals(x.name, "authorization");
    h += x.name;
    h += x.value.empty() ? ":" : ": ";
    h.append(x.value, 0, x.value.find('\0'));
    h += "\r\n";
  }
  if (!accept) h += "Accept: */*\r\n";
  h.append(own_via_field());
  if (!authorization && !url->userinfo.empty()) h.append("Authorization: ").append(wire::basic_credentials(url->userinfo)).append("\r\n");
  if (proxy_ && !url->https && !proxy_->userinfo.empty()) {
    h.append("Proxy-Authorization: ").append(wire::basic_credentials(proxy_->userinfo)).append("\r\n");
  }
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
  const std::string_view key = proxy_ ? std::string_view(proxied) : std::string_view(url->origin);
  if (auto idle = fresh ? nullptr : pool_->take(key, settings_.idle_connection)) {
    conn_ = std::move(idle);
    co_return true;
  }
  phase_ = Phase::Connecting;
  connect_deadline_ = Clock::now() + settings_.connect_timeout;
  const auto executor = co_await asio::this_coro::executor;
  conn_ = std::make_unique<Connection>(executor);
  conn_->key = std::string(key);
  error_code ec;
  if (dial.ip_literal) {
    const tcp::endpoint endpoint(asio::ip::make_address(dial.host, ec), static_cast<unsigned short>(std::stoi(dial.port)));
    if (!ec) std::tie(ec) = co_await conn_->socket.async_connect(endpoint, nothrow);
  } else {
    resolver_.emplace(executor);
    auto [resolved, results] = co_await resolver_->async_resolve(dial.host, dial.port, nothrow);
    resolver_.reset();
    if (gone() || timed_out_) co_return fail_interrupted();
    if (resolved) {
      co_return fail(proxy_ ? "Couldn't resolve proxy name" : "Couldn't resolve host name",
                     (proxy_ ? "Could not resolve proxy: " : "Could not resolve host: ") + dial.host, true);
    }
    if (redirected && !proxy_) {
      for (const auto& r : results) {
        if (wire::is_link_local_host(r.endpoint().address().to_string())) {
          co_return fail("Refused redirect", "a redirect to " + dial.host + ", which resolves to a link-local address", true);
        }
      }
    }
    tcp::endpoint ignored;
    std::tie(ec, ignored) = co_await asio::async_connect(conn_->socket, results, nothrow);
  }
  if (gone() || timed_out_) co_return fail_interrupted();
  if (ec) {
    co_return fail("Couldn't connect to server",
                   "Failed to connect to " + dial.host + " port " + dial.port + " after " + elapsed_ms(start_) +
                       " ms: " + ec.message(),
                   true);
  }
  tcp::socket& s = conn_->socket;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int keepalive = static_cast<int>(settings_.tcp_keepalive.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepalive, sizeof keepalive);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepalive, sizeof keepalive);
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
  if (url->host.find(':') != std::string::npos) {
    ask = "CONNECT [" + url->host + "]:" + url->port + " HTTP/1.1\r\nHost: [" + url->host + "]:" + url->port + "\r\n";
  }
  if (!proxy_->userinfo.empty()) ask += "Proxy-Authorization: " + wire::basic_credentials(proxy_->userinfo) + "\r\n";
  ask += "\r\n";
  auto [wrote, n] = co_await asio::async_write(conn_->socket, asio::buffer(ask), nothrow);
  if (gone() || timed_out_) co_return fail_interrupted();
  if (wrote) co_return fail("Couldn't connect to server", "Send failure to the proxy: " + wrote.message(), true);
  wire::ResponseReader answer;
  answer.no_body_expected();
  std::string none;
  while (!answer.head_done() && answer.state() != wire::ResponseReader::State::Failed) {
    auto [ec, got] = co_await read_some();
    if (gone() || timed_out_) co_return fail_interrupted();
    conn_->at += answer.take(conn_->unread(), none);
    if (ec && !answer.head_done()) answer.closed();
  }
  if (answer.state() == wire::ResponseReader::State::Failed) {
    co_return fail("Couldn't connect to server", "the proxy's answer to CONNECT: " + answer.error_detail(), true);
  }
  const int status = answer.head().status;
  if (!is_success(status)) {
    co_return fail("Couldn't connect to server", "CONNECT tunnel failed, response " + std::to_string(status), true);
  }
  co_return true;
}

asio::awaitable<bool> Transfer::handshake(const Client& client) {
  ssl::context* context = client.tls();
  if (context == nullptr || !client.tls_error_.empty()) co_return fail("Problem with the SSL CA cert (path? access rights?)", client.tls_error_, true);
  // What a tunnel's answer left unread would be TLS bytes: there are none
  // before the client's hello.
  conn_->at = conn_->end = 0;
  conn_->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(conn_->socket), *context);
  SSL* ssl = conn_->tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (url->ip_literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str());
  } else {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(url->host.c_str()));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), 0);
  }
  auto [ec] = co_await conn_->tls->async_handshake(ssl::stream_base::client, nothrow);
  if (gone() || timed_out_) co_return fail_interrupted();
  if (ec) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      co_return fail("SSL peer certificate or SSH remote key was not OK",
                     std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified), true);
    }
    co_return fail("SSL connect error", ec.message(), true);
  }
  co_return true;
}

// ---- reading

asio::awaitable<std::pair<error_code, std::size_t>> Transfer::read_some() {
  Connection& c = *conn_;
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
  c.grow = n == room && c.cap < kMostRead && phase_ == Phase::Reading;
  co_return std::pair{ec, n};
}

asio::awaitable<Transfer::Step> Transfer::exchange_head(const Client& client, bool fresh) {
  if (gone()) co_return (fail_interrupted(), Step::Failed);
  if (!conn_) {
    const bool connected = co_await connect(client, fresh);
    if (!connected) co_return Step::Failed;
  }
  const bool reused = conn_->reused;
  phase_ = Phase::Sending;
  build_head();
  const std::array<asio::const_buffer, 2> request{asio::buffer(conn_->head), asio::buffer(request_body)};
  auto [wrote, n] = conn_->tls ? co_await asio::async_write(*conn_->tls, request, nothrow)
                               : co_await asio::async_write(conn_->socket, request, nothrow);
  if (gone() || timed_out_) co_return (fail_interrupted(), Step::Failed);
  if (wrote) {
    // A kept connection the upstream has closed since: once more, anew.
    if (reused) {
      conn_.reset();
      co_return Step::Retry;
    }
    co_return (fail("Failure when sending data to the peer", "Send failure: " + wrote.message()), Step::Failed);
  }
  phase_ = Phase::Waiting;
  answer_bytes_ = 0;
  reader_ = wire::ResponseReader();
  if (method == "HEAD") reader_.no_body_expected();
  for (;;) {
    if (conn_->at < conn_->end) {
      conn_->at += reader_.take(conn_->unread(), body);
      if (reader_.state() == wire::ResponseReader::State::Failed) {
        co_return (fail(reader_.error(), reader_.error_detail()), Step::Failed);
      }
      if (reader_.head_done()) {
        const int status = reader_.head().status;
        if (status >= 200) break;
        informational_ = status;
        // A switch of protocols is never an answer; other 1xx heads come
        // before the answer.
        if (status == 101) co_return (fail_own("the upstream answered with status 101, which is not a final answer"), Step::Failed);
        reader_ = wire::ResponseReader();
        continue;
      }
    }
    auto [ec, got] = co_await read_some();
    if (gone() || timed_out_) co_return (fail_interrupted(), Step::Failed);
    if (got > 0) continue;
    // Once the request went out whole, it is never sent again, even on a
    // kept connection that now ends without a word: the upstream may have
    // acted on it (a paid call, a tool's side effect).
    if (informational_ != 0) {
      co_return (fail_own("the upstream answered with status " + std::to_string(informational_) +
                          ", which is not a final answer"),
                  Step::Failed);
    }
    if (ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return (fail_read(ec), Step::Failed);
    reader_.closed();
    co_return (fail(reader_.error(), reader_.error_detail()), Step::Failed);
  }
  phase_ = Phase::Reading;
  body_bytes_ = body.size();
  if (done() && !ended_cleanly()) co_return Step::Failed;
  co_return Step::Ok;
}

asio::awaitable<bool> Transfer::pump() {
  if (failed_) co_return false;
  if (gone() || timed_out_ || !conn_) co_return fail_interrupted();
  auto [ec, got] = co_await read_some();
  if (gone() || timed_out_) co_return fail_interrupted();
  if (got > 0) {
    const std::size_t before = body.size();
    conn_->at += reader_.take(conn_->unread(), body);
    body_bytes_ += body.size() - before;
  }
  if (ec && reader_.state() == wire::ResponseReader::State::Body) {
    if (ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return fail_read(ec);
    reader_.closed();
  }
  if (reader_.state() == wire::ResponseReader::State::Failed) co_return fail(reader_.error(), reader_.error_detail());
  if (done()) co_return ended_cleanly();
  co_return true;
}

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
  failed_ = false;
  co_return;
}

// ---- the response

ClientResponse::ClientResponse(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return t_->head().status; }
bool ClientResponse::ends_at_close() const { return t_->head().framing == wire::Head::Framing::Close; }
const std::vector<FieldView>& ClientResponse::headers() const { return t_->head().headers; }

asio::awaitable<Result<std::string, ClientError>> ClientResponse::read_all() {
  auto keep = t_;
  Transfer& t = *t_;
  // A length past the limit fails at once; one within it is the body's room.
  if (t.head().framing == wire::Head::Framing::Length && !t.failed()) {
    if (t.head().length > t.max_body()) {
      t.too_large();
    } else if (t.head().length > t.body.size()) {
      t.body.reserve(static_cast<std::size_t>(t.head().length));
    }
  }
  for (;;) {
    if (!t.failed() && t.body.size() > t.max_body()) t.too_large();
    if (t.failed()) co_return fail(t.error());
    if (t.done()) co_return std::move(t.body);
    // Past a few MiB a body grows straight to its limit (pages are taken
    // only as they are written): growing by doubling would hold two copies
    // of a large body at once.
    if (t.body.size() >= kLargeBody && t.body.capacity() < t.max_body() + kMostRead * 4) {
      try {
        t.body.reserve(t.max_body() + kMostRead * 4);
      } catch (const std::exception&) {
        // No room for the whole limit at once: it grows as it comes.
      }
    }
    (void)co_await t.pump();
  }
}

asio::awaitable<Result<std::optional<std::string>, ClientError>> ClientResponse::next_chunk() {
  auto keep = t_;
  Transfer& t = *t_;
  for (;;) {
    if (t.gone()) co_return std::optional<std::string>();
    if (!t.body.empty()) {
      std::string chunk;
      chunk.swap(t.body);
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (t.done()) co_return std::optional<std::string>();
    if (t.failed()) co_return fail(t.error());
    (void)co_await t.pump();
  }
}

void ClientResponse::abandon() { t_->abandon(); }

void ClientResponse::release() {
  Transfer& t = *t_;
  if (t.done() || t.failed() || t.gone()) return;  // settled already, or closed as it goes
  const asio::any_io_executor executor = t.executor();
  if (!executor) return;
  t.shorten_deadline(std::chrono::seconds(1));
  asio::co_spawn(
      executor, [keep = t_]() -> asio::awaitable<void> { co_await keep->drain(); }, [](std::exception_ptr) {});
}

std::string_view own_via() {
  const std::string_view field = own_via_field();
  return field.substr(5, field.size() - 7);
}

// "Via: " and own_via(), and the line's end: the field as a request head
// carries it, made once.
std::string_view own_via_field() {
  static const std::string via = [] {
    unsigned char bytes[12];
    std::string out = "Via: 1.1 corvanth-";
    // The kernel's random bytes (not OpenSSL's: its generator keeps state
    // per thread that outlives the process's own clean-up).
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // No random bytes: the process id and the clock still tell this
      // process from another.
      const auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
      std::memcpy(bytes, &t, 8);
      const auto pid = static_cast<std::uint32_t>(::getpid());
      std::memcpy(bytes + 8, &pid, 4);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (const unsigned char b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out + "\r\n";
  }();
  return via;
}

bool came_through_here(const std::vector<Header>& headers) {
  const std::string_view token = own_via().substr(4);
  for (const Header& h : headers) {
    if (iequals(h.name, "via") && h.value.find(token) != std::string::npos) return true;
  }
  return false;
}

// ---- the client

ssl::context* Client::tls() const {
  std::call_once(tls_once_, [this] {
    try {
      tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception& e) {
      tls_error_ = std::string("TLS is not usable: ") + e.what();
      return;
    }
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    error_code ec;
    tls_->set_verify_mode(ssl::verify_peer, ec);
    // curl's own tool convention first, then OpenSSL's. Authorities named
    // there replace the system's, as they did for curl and do for OpenSSL.
    std::string ca_file;
    std::string ca_dir;
    if (const char* v = std::getenv("CURL_CA_BUNDLE"); v != nullptr && *v != '\0') {
      ca_file = v;
    } else {
      if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') ca_file = f;
      if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') ca_dir = d;
    }
    if (ca_file.empty() && ca_dir.empty()) tls_->set_default_verify_paths(ec);
    if (!ca_file.empty()) {
      tls_->load_verify_file(ca_file, ec);
      if (ec) tls_error_ = "error setting certificate file: " + ca_file;
    }
    if (!ca_dir.empty()) {
      tls_->add_verify_path(ca_dir, ec);
      if (ec && tls_error_.empty()) tls_error_ = "error setting certificate path: " + ca_dir;
    }
  });
  return tls_.get();
}

Result<std::shared_ptr<Client>, std::string> Client::create(ClientSettings settings) {
  std::shared_ptr<Client> c(new Client());
  c->settings_ = settings;
  c->proxies_ = wire::ProxySettings::from_environment();
  return c;
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>, ClientError>> Client::send(ClientRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto& ctx = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto t = std::make_shared<Transfer>(Pool::for_context(ctx), settings_);
  t->method = std::move(request.method);
  t->request_body = std::move(request.body);
  t->request_headers = std::move(request.headers);
  const std::span<const std::string_view> credentials = request.credentials;
  if (request.departure) {
    t->departure = std::move(request.departure);
    if (t->departure->gone()) t->cancel();
    t->departure_id = t->departure->on_leave([raw = t.get()] { raw->cancel(); });
  }
  std::string url = std::move(request.url);
  for (long redirects = 0;; ++redirects) {
    if (!t->aim(url, *this)) co_return fail(t->error());
    Transfer::Step step = co_await t->exchange_head(*this);
    if (step == Transfer::Step::Retry) step = co_await t->exchange_head(*this, true);
    if (step != Transfer::Step::Ok) co_return fail(t->error());
    const int status = t->head().status;
    const auto location = find_header(t->head().headers, "location");
    if (!location || (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)) break;
    const auto refuse = [&](std::string cause, std::string detail) {
      ClientError e;
      e.text = "error sending request for url (" + redacted_url(url) + ")";
      e.causes = {std::move(cause), std::move(detail)};
      e.detail = e.with_causes();
      return fail(std::move(e));
    };
    if (redirects >= settings_.max_redirects) {
      co_return refuse("Number of redirects hit maximum amount",
                       "Maximum (" + std::to_string(settings_.max_redirects) + ") redirects followed");
    }
    std::string next = wire::resolve_location(*t->url, *location);
    const auto target = wire::parse_url(next);
    if (target) {
      if (std::string why = wire::refused_redirect(*t->url, *target); !why.empty()) co_return refuse("Refused redirect", std::move(why));
    }
    co_await t->drain();
    // 301, 302 and 303 turn a POST into a GET, as browsers and curl do.
    if (status != 307 && status != 308 && t->method == "POST") {
      t->method = "GET";
      t->request_body.clear();
    }
    // Credentials go only where they were meant to go.
    if (!target || target->origin != t->url->origin) {
      std::erase_if(t->request_headers, [&](const Header& h) {
        if (iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
            iequals(h.name, "proxy-authorization")) {
          return true;
        }
        return std::any_of(credentials.begin(), credentials.end(),
                           [&](std::string_view name) { return iequals(h.name, name); });
      });
    }
    url = std::move(next);
    t->redirected = true;
  }
  co_return std::make_unique<ClientResponse>(std::move(t));
}

}  // namespace corvanth::http
