#include "http/client/client.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/heap.hpp"
#include "common/url.hpp"

namespace corvanth::http {
namespace asio = boost::asio;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// A streamed body pauses its transfer while this much waits for the reader.
constexpr std::size_t kMaxQueued = 256 * 1024;

std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

constexpr std::size_t kUploadBuffer = 64 * 1024;
constexpr std::size_t kMaxUploadBuffer = 2 * 1024 * 1024;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

class Multi;

// One easy handle and what its coroutines wait for. Lives on one thread.
class Transfer {
 public:
  Transfer(std::shared_ptr<Multi> multi, asio::io_context& ctx);
  ~Transfer();

  CURL* easy = nullptr;
  // The request's header lines, each ended by a NUL, and the list curl reads
  // them through (curl only walks it; it is not curl's to free).
  std::string header_text;
  std::vector<curl_slist> header_list;
  std::string url;
  std::string request_body;
  bool big_upload_buffer = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  std::vector<Header> headers;
  bool head_done = false;
  std::vector<Header> pending_headers;
  int pending_status = 0;

  std::string body;
  bool whole = false;  // a reader waits for the whole body (read_all)
  bool paused = false;
  bool done = false;
  bool added = false;
  bool abandoned = false;
  bool not_an_answer = false;  // the upstream's last head was informational (1xx)
  bool too_large = false;      // a body read whole passed max_body
  bool cancelled = false;      // the client left
  std::shared_ptr<Departure> departure;
  std::uint64_t departure_id = 0;
  std::uint64_t max_body = 0;
  CURLcode result = CURLE_OK;

  void wake() { event_.cancel(); }
  // Until the next wake(); the caller checks what it waits for first.
  auto wait() {
    event_.expires_at(asio::steady_timer::time_point::max());
    return event_.async_wait(nothrow);
  }
  void resume_if_paused() {
    if (paused && !done) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }
  ClientError error() const;

 private:
  std::shared_ptr<Multi> multi_;
  asio::steady_timer event_;
};

// The multi handle of one io_context. Its sockets sit in an epoll set of its
// own, level-triggered, whose descriptor Asio waits on: an interest is
// registered when curl changes it, not again at every event, and one wait
// serves every socket that is ready in the same turn. The timer callback
// only re-arms a steady_timer.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::io_context& ctx) : ctx_(ctx), timer_(ctx), janitor_(ctx), ready_(ctx) {
    static CurlGlobal global;
    open_multi();
  }
  ~Multi() { close_all(); }

  // Easy handles are reused: a fresh one costs several allocations and
  // buffers of tens of KiB. None is freed while its multi handle lives:
  // curl 7.88 can keep a removed handle in its record of a socket (seen
  // under transfers ended early, paused or cancelled), and an event on that
  // socket would then reach a freed handle. They are freed with the multi
  // handle when the worker goes idle (see close_all), so the spare handles
  // are as many as the worker's busiest moment had transfers.
  CURL* acquire() {
    if (idle_.empty()) return curl_easy_init();
    CURL* e = idle_.back();
    idle_.pop_back();
    return e;
  }
  void release(CURL* e) {
    curl_easy_reset(e);
    idle_.push_back(e);
  }

  // The URL parsed once, for CURLOPT_CURLU: curl then neither parses the
  // text of every transfer nor builds it again from the parts. Only URLs
  // curl accepts, and only a few (the configured upstreams); any other goes
  // to curl as text, and curl reports what is wrong with it.
  CURLU* parsed_url(const std::string& url) {
    for (const auto& [text, handle] : urls_) {
      if (text == url) return handle;
    }
    if (urls_.size() >= kMaxParsedUrls) return nullptr;
    CURLU* handle = curl_url();
    if (handle == nullptr) return nullptr;
    // The flags curl parses CURLOPT_URL with.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      curl_url_cleanup(handle);
      return nullptr;
    }
    urls_.emplace_back(url, handle);
    return handle;
  }

  static std::shared_ptr<Multi> for_context(asio::io_context& ctx) {
    thread_local std::unordered_map<asio::io_context*, std::shared_ptr<Multi>> multis;
    auto& m = multis[&ctx];
    if (!m) m = std::make_shared<Multi>(ctx);
    return m;
  }

  asio::io_context& context() { return ctx_; }

  // curl closes an idle pooled connection only when a later transfer looks
  // at the pool. When a worker has had no transfer for longer than the idle
  // time, its pool is closed here, its spare handles freed and free heap
  // returned to the system, so an idle gateway holds no upstream sockets and
  // gives back the memory of a burst.
  void transfer_started() {
    ++active_;
    janitor_.cancel();
  }
  void transfer_ended() {
    if (--active_ > 0) return;
    janitor_.expires_after(std::chrono::seconds(31));
    std::weak_ptr<Multi> weak = weak_from_this();
    janitor_.async_wait([weak](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->active_ > 0) return;
      self->close_all();
      self->open_multi();
      release_free_heap();
    });
  }

  void add(Transfer& t) {
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &Multi::open_socket);
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_socket);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
    // The new transfer starts now (curl asks for a call at once), not after
    // a turn of the event loop.
    call([&] { t.added = curl_multi_add_handle(multi_, t.easy) == CURLM_OK; });
  }
  void remove(Transfer& t) {
    if (t.added) curl_multi_remove_handle(multi_, t.easy);
    t.added = false;
  }

 private:
  struct Socket {
    std::uint32_t serial = 0;  // 0: no socket of ours under this number
    int want = 0;              // what curl waits for (CURL_POLL_*)
    std::uint32_t events = 0;  // what the epoll set holds for it
  };

  void open_multi() {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Keep an idle connection for every transfer a busy worker may have had
    // open: a smaller cache closes connections as streams end, and a burst
    // of new streams then waits for new connects (idle ones still expire
    // after the idle limit).
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 2048L);
  }

  void action(curl_socket_t fd, int events) {
    call([&] {
      int running = 0;
      curl_multi_socket_action(multi_, fd, events, &running);
    });
  }

  // Runs one call into curl, then the calls curl asked for meanwhile (a few
  // rounds, then posted), without a turn of the event loop in between.
  template <typename F>
  void call(F&& f) {
    in_call_ = true;
    f();
    check_done();
    for (int round = 0; kick_ && round < 4; ++round) {
      kick_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      check_done();
    }
    in_call_ = false;
    if (kick_) post_kick();
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t == nullptr) continue;
      t->done = true;
      t->result = msg->data.result;
      if (t->result == CURLE_OK && !t->head_done && t->pending_status < 200) t->not_an_answer = true;
      if (t->not_an_answer) t->result = CURLE_WEIRD_SERVER_REPLY;
      if (t->result == CURLE_OK && !t->head_done) {
        t->status = t->pending_status;
        t->headers = std::move(t->pending_headers);
        t->head_done = true;
      }
      t->wake();
    }
  }

  // The socket curl knows as `fd`, if it is one of ours.
  Socket* find(curl_socket_t fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= sockets_.size()) return nullptr;
    Socket& s = sockets_[static_cast<std::size_t>(fd)];
    return s.serial != 0 ? &s : nullptr;
  }

  // The epoll set is opened with the first socket and closed when the worker
  // goes idle, like curl's pool.
  bool open_set() {
    if (ready_.is_open()) return true;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    boost::system::error_code ec;
    ready_.assign(fd, ec);
    if (ec) ::close(fd);
    return !ec;
  }
  // Everything curl holds for this worker: the pool with its sockets, the
  // spare handles, the parsed URLs. No transfer may be running.
  void close_all() {
    timer_.cancel();
    armed_ = false;
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (CURL* e : idle_) curl_easy_cleanup(e);
    idle_.clear();
    for (const auto& url : urls_) curl_url_cleanup(url.second);
    urls_.clear();
    close_set();
  }

  void close_set() {
    boost::system::error_code ignored;
    ready_.close(ignored);  // its wait ends as aborted
    waiting_ = false;
    ++set_serial_;
  }

  bool set_events(curl_socket_t fd, Socket& s, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<std::uint64_t>(s.serial) << 32 | static_cast<std::uint32_t>(fd);
    const int op = events == 0 ? EPOLL_CTL_DEL : s.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(ready_.native_handle(), op, fd, &ev) != 0) return false;
    s.events = events;
    return true;
  }

  // Waits until a socket of the set is ready, hands every ready socket's
  // events to curl, and waits again.
  void wait_ready() {
    if (waiting_ || !ready_.is_open()) return;
    waiting_ = true;
    std::weak_ptr<Multi> weak = weak_from_this();
    ready_.async_wait(asio::posix::stream_descriptor::wait_read, [weak, set = set_serial_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || set != self->set_serial_) return;  // a set closed since
      self->waiting_ = false;
      if (ec) return;
      self->on_ready();
      self->wait_ready();
    });
  }

  void on_ready() {
    epoll_event events[64];
    const int n = ::epoll_wait(ready_.native_handle(), events, 64, 0);
    for (int i = 0; i < n; ++i) {
      const auto fd = static_cast<curl_socket_t>(events[i].data.u64 & 0xffffffffu);
      const auto serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
      Socket* s = find(fd);
      // Closed (and the number perhaps reused) by an earlier event's work.
      if (s == nullptr || s->serial != serial) continue;
      int bits = 0;
      const std::uint32_t got = events[i].events;
      if ((got & (EPOLLIN | EPOLLHUP)) && (s->want & CURL_POLL_IN)) bits |= CURL_CSELECT_IN;
      if ((got & (EPOLLOUT | EPOLLHUP)) && (s->want & CURL_POLL_OUT)) bits |= CURL_CSELECT_OUT;
      if ((got & EPOLLERR) && s->want != 0) bits |= CURL_CSELECT_ERR;
      if (bits == 0) {
        // An interest curl gave up and was left in the set (see on_socket).
        set_events(fd, *s, 0);
        continue;
      }
      action(fd, bits);
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* m = static_cast<Multi*>(user);
    Socket* s = m->find(fd);
    if (s == nullptr) return 0;
    s->want = what == CURL_POLL_REMOVE ? 0 : what;
    std::uint32_t events = 0;
    if (s->want & CURL_POLL_IN) events |= EPOLLIN;
    if (s->want & CURL_POLL_OUT) events |= EPOLLOUT;
    // A connection going back to the pool keeps its read interest in the
    // set: it fires only if the peer sends or closes (and is then dropped),
    // and the next transfer on it needs no change at all.
    if (events == 0 && s->events == EPOLLIN) return 0;
    if (events != s->events && !m->set_events(fd, *s, events)) return -1;
    if (events != 0) m->wait_ready();
    return 0;
  }

  // The call curl asked for, on a later turn of the event loop.
  void post_kick() {
    if (kick_posted_) return;
    kick_posted_ = true;
    asio::post(ctx_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->kick_posted_ = false;
      if (self->kick_) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Never calls libcurl. A zero timeout asks for a call as soon as possible:
  // when it comes from inside a call that runs the asked-for calls when it
  // returns (see `call`), it is only noted; otherwise it is posted. Any
  // other timeout re-arms the timer; an armed deadline that comes before
  // the new one is kept (curl is then asked early, checks its timeouts and
  // names its next one), and "no timeout" leaves an armed timer to fire once
  // for nothing: both spare most timer changes.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* m = static_cast<Multi*>(user);
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      m->kick_ = true;
      if (!m->in_call_) m->post_kick();
      return 0;
    }
    const auto deadline = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    if (m->armed_ && m->timer_.expiry() <= deadline) return 0;
    m->armed_ = true;
    m->timer_.expires_at(deadline);
    m->timer_.async_wait([weak = m->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->armed_ = false;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* m = static_cast<Multi*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && !m->open_set()) return CURL_SOCKET_BAD;
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0 || purpose != CURLSOCKTYPE_IPCXN || (addr->family != AF_INET && addr->family != AF_INET6)) return fd;
    const auto at = static_cast<std::size_t>(fd);
    if (at >= m->sockets_.size()) m->sockets_.resize(std::max<std::size_t>(at + 1, m->sockets_.size() * 2));
    if (++m->opened_ == 0) ++m->opened_;
    m->sockets_[at] = Socket{m->opened_, 0, 0};
    return fd;
  }

  // Closing the descriptor takes it out of the epoll set.
  static int close_socket(void* user, curl_socket_t fd) {
    auto* m = static_cast<Multi*>(user);
    if (Socket* s = m->find(fd)) *s = Socket{};
    return ::close(fd);
  }

  asio::io_context& ctx_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  bool armed_ = false;
  bool kick_posted_ = false;
  bool kick_ = false;     // curl asked for a call as soon as possible
  bool in_call_ = false;  // inside `call`, which makes that call itself
  asio::steady_timer janitor_;
  std::size_t active_ = 0;
  asio::posix::stream_descriptor ready_;  // the epoll set of curl's sockets
  bool waiting_ = false;
  std::uint64_t set_serial_ = 0;  // tells the set's waits from an earlier set's
  std::vector<Socket> sockets_;  // by descriptor number
  std::uint32_t opened_ = 0;
  std::vector<CURL*> idle_;
  static constexpr std::size_t kMaxParsedUrls = 32;
  std::vector<std::pair<std::string, CURLU*>> urls_;
};

Transfer::Transfer(std::shared_ptr<Multi> multi, asio::io_context& ctx)
    : multi_(std::move(multi)), event_(ctx) {
  multi_->transfer_started();
}

Transfer::~Transfer() {
  if (departure) departure->forget(departure_id);
  if (easy != nullptr) {
    multi_->remove(*this);
    // Back to the default size, which frees the big buffer.
    if (big_upload_buffer) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBuffer));
    multi_->release(easy);
  }
  multi_->transfer_ended();
}

ClientError Transfer::error() const {
  ClientError e;
  const bool bad_url = result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL;
  e.timeout = result == CURLE_OPERATION_TIMEDOUT;
  curl_off_t connect_time = 0;
  if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  // A proxy that refused the tunnel (any CONNECT answer but 2xx) is a
  // connect failure too, whatever code curl reports it with.
  long connect_code = 0;
  if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  e.connect = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
              result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_SSL_CONNECT_ERROR ||
              result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
              (!head_done && connect_code != 0 && (connect_code < 200 || connect_code > 299)) ||
              (e.timeout && connect_time == 0 && !head_done);
  e.body = head_done && !bad_url;
  e.decode = result == CURLE_BAD_CONTENT_ENCODING;
  if (!head_done) {
    e.text = "error sending request for url (" + redacted_url(url) + ")";
  } else if (e.decode) {
    e.text = "error decoding response body";
  } else {
    e.text = "error reading response body";
  }
  // Ends of our own making have their own cause instead of curl's.
  e.client_gone = cancelled;
  if (not_an_answer) {
    e.causes.push_back("the upstream answered with status " + std::to_string(pending_status) +
                       ", which is not a final answer");
  } else if (cancelled) {
    e.causes.push_back("the client went away");
  } else if (too_large) {
    e.causes.push_back("the body is larger than " + std::to_string(max_body) + " bytes");
  }
  if (!e.causes.empty()) {
    e.detail = e.with_causes();
    return e;
  }
  e.causes.push_back(curl_easy_strerror(result));
  if (errbuf[0] != '\0' && e.causes.back() != errbuf) e.causes.push_back(errbuf);
  e.detail = e.with_causes() + " (curl code " + std::to_string(static_cast<int>(result)) + ")";
  return e;
}

namespace {

// A header name is a token (RFC 9110 5.1): a field whose name is not is
// dropped, as it could be passed on to clients or shown in /stats.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->head_done) return size * n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->pending_headers.clear();
    const std::size_t sp = line.find(' ');
    t->pending_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    const int s = t->pending_status;
    // A switch of protocols is never an answer: the transfer ends here
    // (curl would wait for a final head that never comes).
    if (s == 101) {
      t->not_an_answer = true;
      return 0;
    }
    bool has_location = false;
    for (const Header& h : t->pending_headers) has_location |= name_equals(h.name, "location");
    const bool redirected = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && has_location;
    if (s >= 200 && !redirected) {
      t->status = s;
      t->headers = std::move(t->pending_headers);
      t->pending_headers.clear();
      t->head_done = true;
      t->wake();
    }
    return size * n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (t->pending_headers.empty()) t->pending_headers.reserve(16);
  t->pending_headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->head_done) {
    // Body bytes after an informational head: a 101 switch of protocols
    // (curl hands on what follows it as body), not an answer.
    if (t->pending_status < 200) {
      t->not_an_answer = true;
      return 0;
    }
    t->status = t->pending_status;
    t->headers = std::move(t->pending_headers);
    t->head_done = true;
  }
  if (t->whole && t->body.size() + size * n > t->max_body) {
    // Ends the transfer at once (a write error), whatever follows.
    t->too_large = true;
    t->wake();
    return 0;
  }
  // Until a reader asks for the whole body, at most kMaxQueued and one
  // piece wait for it: curl may go on reading for a long while before the
  // coroutine that takes the head runs again.
  if (!t->whole && t->body.size() >= kMaxQueued) {
    t->paused = true;
    t->wake();
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body.append(data, size * n);
  t->wake();
  return size * n;
}

}  // namespace

std::string ClientError::with_causes() const {
  std::string out = text;
  for (const std::string& c : causes) out += " \xe2\x86\x92 " + c;
  return out;
}

ClientResponse::ClientResponse(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return t_->status; }
const std::vector<Header>& ClientResponse::headers() const { return t_->headers; }

asio::awaitable<Result<std::string, ClientError>> ClientResponse::read_all() {
  auto keep = t_;
  t_->whole = true;
  // What was queued before this reader came counts against the limit too.
  if (t_->body.size() > t_->max_body) t_->too_large = true;
  if (!t_->too_large) t_->resume_if_paused();
  while (!t_->done && !t_->cancelled && !t_->too_large) co_await t_->wait();
  if (t_->too_large || t_->cancelled || t_->result != CURLE_OK) co_return fail(t_->error());
  co_return std::move(t_->body);
}

asio::awaitable<Result<std::optional<std::string>, ClientError>> ClientResponse::next_chunk() {
  auto keep = t_;
  for (;;) {
    if (t_->abandoned || t_->cancelled) co_return std::optional<std::string>();
    if (!t_->body.empty()) {
      std::string chunk;
      chunk.swap(t_->body);
      t_->resume_if_paused();
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (t_->done) {
      if (t_->result != CURLE_OK) co_return fail(t_->error());
      co_return std::optional<std::string>();
    }
    co_await t_->wait();
  }
}

void ClientResponse::abandon() {
  t_->abandoned = true;
  t_->wake();
}

Result<std::shared_ptr<Client>, std::string> Client::create(ClientSettings settings) {
  static CurlGlobal global;
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return fail(std::string("libcurl is not usable"));
  std::shared_ptr<Client> c(new Client());
  c->settings_ = settings;
  const std::string all = env("ALL_PROXY", "all_proxy");
  c->http_proxy_ = env("HTTP_PROXY", "http_proxy");
  if (c->http_proxy_.empty()) c->http_proxy_ = all;
  c->https_proxy_ = env("HTTPS_PROXY", "https_proxy");
  if (c->https_proxy_.empty()) c->https_proxy_ = all;
  c->no_proxy_ = env("NO_PROXY", "no_proxy");
  // curl's own tool convention first, then OpenSSL's.
  if (const char* v = std::getenv("CURL_CA_BUNDLE"); v != nullptr && *v != '\0') {
    c->ca_file_ = v;
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') c->ca_file_ = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') c->ca_dir_ = d;
  }
  return c;
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>, ClientError>> Client::send(ClientRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto& ctx = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto multi = Multi::for_context(ctx);
  auto t = std::make_shared<Transfer>(multi, ctx);
  if (request.departure) {
    t->departure = std::move(request.departure);
    if (t->departure->gone()) {
      t->cancelled = true;
      co_return fail(t->error());
    }
    t->departure_id = t->departure->on_leave([raw = t.get()] {
      raw->cancelled = true;
      raw->wake();
    });
  }
  t->easy = multi->acquire();
  t->url = std::move(request.url);
  t->request_body = std::move(request.body);
  t->max_body = settings_.max_body;
  t->whole = request.read_whole;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  if (CURLU* parsed = multi->parsed_url(t->url)) {
    curl_easy_setopt(e, CURLOPT_CURLU, parsed);
  } else {
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    // A body past curl's 64 KiB upload buffer would go out a buffer at a
    // time, each waiting for its own turn of the event loop: take a buffer
    // that holds it whole (up to curl's 2 MiB), given back on release.
    if (t->request_body.size() > kUploadBuffer) {
      t->big_upload_buffer = true;
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min(t->request_body.size(), kMaxUploadBuffer)));
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (settings_.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_connection.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.max_redirects);
  const bool https = t->url.size() >= 8 && strncasecmp(t->url.c_str(), "https://", 8) == 0;
  const std::string& proxy = https ? https_proxy_ : http_proxy_;
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own lookup
  // The proxy's answer to CONNECT is not the upstream's head: without this,
  // its "200 Connection established" would be taken as the answer.
  if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Private certificate authorities; verification stays on.
  if (!ca_file_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file_.c_str());
  }
  if (!ca_dir_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir_.c_str());
  }
  if (!no_proxy_.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
  // Only what the caller sets, and curl's own `Accept: */*` unless the
  // caller sets accept: no Expect, no user-agent. The text is sized first,
  // so the lines never move. Each line is found by where it starts, not by
  // NULs: a NUL inside a value cuts that line short (as curl would) but
  // never makes another.
  constexpr std::string_view expect = "Expect:";
  std::size_t size = expect.size() + 1;
  for (const Header& h : request.headers) size += h.name.size() + 2 + h.value.size() + 1;
  std::string& text = t->header_text;
  std::vector<curl_slist>& list = t->header_list;
  text.reserve(size);
  list.reserve(request.headers.size() + 1);
  const auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    char* at = text.data() + text.size();
    text.append(a).append(b).append(c).push_back('\0');
    list.push_back(curl_slist{at, nullptr});
  };
  line(expect);
  for (const Header& h : request.headers) line(h.name, h.value.empty() ? ";" : ": ", h.value);
  for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].next = &list[i + 1];
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Until the head arrives, the body is queued, not paused.
  multi->add(*t);
  if (!t->added) {
    t->result = CURLE_FAILED_INIT;
    co_return fail(t->error());
  }
  while (!t->head_done && !t->done && !t->cancelled) co_await t->wait();
  if (t->cancelled || !t->head_done || (t->done && t->result != CURLE_OK && t->status == 0)) {
    co_return fail(t->error());
  }
  co_return std::make_unique<ClientResponse>(std::move(t));
}

}  // namespace corvanth::http
