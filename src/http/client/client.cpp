#include "http/client/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/heap.hpp"

namespace corvanth::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
  curl_slist* header_list = nullptr;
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
  bool streaming = false;
  bool paused = false;
  bool done = false;
  bool added = false;
  bool abandoned = false;
  CURLcode result = CURLE_OK;

  void wake() { event_.cancel(); }
  asio::awaitable<void> wait() {
    event_.expires_at(asio::steady_timer::time_point::max());
    co_await event_.async_wait(nothrow);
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

// The multi handle of one io_context. Its sockets are waited on by Asio; its
// timer callback only re-arms a steady_timer.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::io_context& ctx) : ctx_(ctx), timer_(ctx), janitor_(ctx) {
    static CurlGlobal global;
    open_multi();
  }
  ~Multi() {
    timer_.cancel();
    for (CURL* e : idle_) curl_easy_cleanup(e);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    sockets_.clear();
  }

  // Easy handles are reused: a fresh one costs several allocations and
  // buffers of tens of KiB.
  CURL* acquire() {
    if (idle_.empty()) return curl_easy_init();
    CURL* e = idle_.back();
    idle_.pop_back();
    return e;
  }
  void release(CURL* e) {
    if (idle_.size() >= 16) {
      curl_easy_cleanup(e);
      return;
    }
    curl_easy_reset(e);
    idle_.push_back(e);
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
      self->timer_.cancel();
      self->armed_ = false;
      curl_multi_cleanup(self->multi_);
      for (CURL* e : self->idle_) curl_easy_cleanup(e);
      self->idle_.clear();
      self->open_multi();
      release_free_heap();
    });
  }

  void add(Transfer& t) {
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &Multi::open_socket);
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_socket);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
    t.added = curl_multi_add_handle(multi_, t.easy) == CURLM_OK;
  }
  void remove(Transfer& t) {
    if (t.added) curl_multi_remove_handle(multi_, t.easy);
    t.added = false;
  }

 private:
  struct Socket {
    Socket(asio::io_context& ctx, std::uint64_t n) : sock(ctx), serial(n) {}
    tcp::socket sock;
    std::uint64_t serial;  // tells a socket from an earlier one with the same number
    int want = 0;
    bool reading = false;
    bool writing = false;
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
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    check_done();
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
      if (t->result == CURLE_OK && !t->head_done) {
        t->status = t->pending_status;
        t->headers = std::move(t->pending_headers);
        t->head_done = true;
      }
      t->wake();
    }
  }

  // The socket curl knows as `fd`, if it is one of ours.
  Socket* find(curl_socket_t fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < sockets_.size() ? sockets_[static_cast<std::size_t>(fd)].get()
                                                                      : nullptr;
  }

  void arm(curl_socket_t fd) {
    Socket* s = find(fd);
    if (s == nullptr) return;
    if ((s->want & CURL_POLL_IN) && !s->reading) wait(fd, *s, false);
    if ((s->want & CURL_POLL_OUT) && !s->writing) wait(fd, *s, true);
  }

  // One wait for readiness in one direction, which hands the event to curl.
  // A wait that ends after its socket was closed (and the number perhaps
  // reused) finds another socket, or none, under the number: it is dropped.
  void wait(curl_socket_t fd, Socket& s, bool write) {
    (write ? s.writing : s.reading) = true;
    s.sock.async_wait(write ? tcp::socket::wait_write : tcp::socket::wait_read,
                      [self = shared_from_this(), fd, write, serial = s.serial](boost::system::error_code ec) {
                        Socket* mine = self->find(fd);
                        if (mine == nullptr || mine->serial != serial) return;
                        (write ? mine->writing : mine->reading) = false;
                        if (ec || !(mine->want & (write ? CURL_POLL_OUT : CURL_POLL_IN))) return;
                        self->action(fd, write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
                        self->arm(fd);
                      });
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* m = static_cast<Multi*>(user);
    Socket* s = m->find(fd);
    if (s == nullptr) return 0;
    s->want = what == CURL_POLL_REMOVE ? 0 : what;
    if (what == CURL_POLL_REMOVE) {
      boost::system::error_code ignored;
      s->sock.cancel(ignored);
    } else {
      m->arm(fd);
    }
    return 0;
  }

  // Never calls libcurl: a zero timeout is a posted call, any other re-arms
  // the timer. An armed deadline that comes before the new one is kept (curl
  // is then asked early, checks its timeouts and names its next one), which
  // spares most timer changes.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* m = static_cast<Multi*>(user);
    if (timeout_ms < 0) {
      m->timer_.cancel();
      m->armed_ = false;
      return 0;
    }
    std::weak_ptr<Multi> weak = m->weak_from_this();
    if (timeout_ms == 0) {
      if (!m->kick_posted_) {
        m->kick_posted_ = true;
        asio::post(m->ctx_, [weak] {
          auto self = weak.lock();
          if (!self) return;
          self->kick_posted_ = false;
          self->action(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    const auto deadline = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    if (m->armed_ && m->timer_.expiry() <= deadline) return 0;
    m->armed_ = true;
    m->timer_.expires_at(deadline);
    m->timer_.async_wait([weak](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->armed_ = false;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* m = static_cast<Multi*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || (addr->family != AF_INET && addr->family != AF_INET6)) {
      return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    }
    auto s = std::make_unique<Socket>(m->ctx_, ++m->opened_);
    boost::system::error_code ec;
    s->sock.open(addr->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
    if (ec) return CURL_SOCKET_BAD;
    const curl_socket_t fd = s->sock.native_handle();
    const auto at = static_cast<std::size_t>(fd);
    if (at >= m->sockets_.size()) m->sockets_.resize(std::max<std::size_t>(at + 1, m->sockets_.size() * 2));
    m->sockets_[at] = std::move(s);
    return fd;
  }

  static int close_socket(void* user, curl_socket_t fd) {
    auto* m = static_cast<Multi*>(user);
    Socket* s = m->find(fd);
    if (s == nullptr) return ::close(fd);
    boost::system::error_code ignored;
    s->sock.close(ignored);
    m->sockets_[static_cast<std::size_t>(fd)].reset();
    return 0;
  }

  asio::io_context& ctx_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  bool armed_ = false;
  bool kick_posted_ = false;
  asio::steady_timer janitor_;
  std::size_t active_ = 0;
  std::vector<std::unique_ptr<Socket>> sockets_;  // by descriptor number
  std::uint64_t opened_ = 0;
  std::vector<CURL*> idle_;
};

Transfer::Transfer(std::shared_ptr<Multi> multi, asio::io_context& ctx)
    : multi_(std::move(multi)), event_(ctx) {
  multi_->transfer_started();
}

Transfer::~Transfer() {
  if (easy != nullptr) {
    multi_->remove(*this);
    // Back to the default size, which frees the big buffer.
    if (big_upload_buffer) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBuffer));
    multi_->release(easy);
  }
  multi_->transfer_ended();
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

ClientError Transfer::error() const {
  ClientError e;
  const bool bad_url = result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL;
  e.timeout = result == CURLE_OPERATION_TIMEDOUT;
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  e.connect = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
              result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_SSL_CONNECT_ERROR ||
              (e.timeout && connect_time == 0 && !head_done);
  e.body = head_done && !bad_url;
  e.decode = result == CURLE_BAD_CONTENT_ENCODING;
  if (!head_done) {
    e.text = "error sending request for url (" + url + ")";
  } else if (e.decode) {
    e.text = "error decoding response body";
  } else {
    e.text = "error reading response body";
  }
  e.causes.push_back(curl_easy_strerror(result));
  if (errbuf[0] != '\0' && e.causes.back() != errbuf) e.causes.push_back(errbuf);
  e.detail = e.with_causes() + " (curl code " + std::to_string(static_cast<int>(result)) + ")";
  return e;
}

namespace {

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
  if (colon == std::string_view::npos) return size * n;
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
    t->status = t->pending_status;
    t->headers = std::move(t->pending_headers);
    t->head_done = true;
  }
  if (t->streaming && t->body.size() >= kMaxQueued) {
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
  t_->streaming = false;
  t_->resume_if_paused();
  while (!t_->done) co_await t_->wait();
  if (t_->result != CURLE_OK) co_return fail(t_->error());
  co_return std::move(t_->body);
}

asio::awaitable<Result<std::optional<std::string>, ClientError>> ClientResponse::next_chunk() {
  auto keep = t_;
  t_->streaming = true;
  for (;;) {
    if (t_->abandoned) co_return std::optional<std::string>();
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
  return c;
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>, ClientError>> Client::send(ClientRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto& ctx = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto multi = Multi::for_context(ctx);
  auto t = std::make_shared<Transfer>(multi, ctx);
  t->easy = multi->acquire();
  t->url = std::move(request.url);
  t->request_body = std::move(request.body);
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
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
  if (!no_proxy_.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
  // Only what the caller sets, besides accept: no Expect, no user-agent.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  bool has_accept = false;
  for (const Header& h : request.headers) {
    has_accept |= name_equals(h.name, "accept");
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "accept: */*");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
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
  while (!t->head_done && !t->done) co_await t->wait();
  if (!t->head_done || (t->done && t->result != CURLE_OK && t->status == 0)) co_return fail(t->error());
  co_return std::make_unique<ClientResponse>(std::move(t));
}

}  // namespace corvanth::http
