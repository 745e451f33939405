/*
 * Makes HTTP calls for the tests over plain sockets, in HTTP/1.1 or cleartext HTTP/2, and offers
 * raw exchanges for bytes no proper client would send. http_call() parses the URL, opens a
 * Connection and hands it to Http1 or Http2, which fill one shared HttpResult. Connection holds
 * the call's single deadline, and its fail() records the first failure as a curl code instead of
 * throwing. A call can also end early on purpose, by a size, a text in the body or a descriptor
 * that becomes readable.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace corvanth::testing {

// The caller owns the returned descriptor and closes it; -1 means the connection failed. With a
// limit of 0 or less, reads on it wait without end.
int dial_loopback(int port, int receive_limit_secs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (receive_limit_secs > 0) {
    timeval tv{receive_limit_secs, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The JSON type goes first so that it replaces the client's default form type. A second
// Content-Type in `headers` would not replace it: both lines would be sent.
HttpCall json_post(std::string url, std::string body, std::vector<std::string> headers, bool h2) {
  headers.insert(headers.begin(), "Content-Type: application/json");
  HttpCall call;
  call.method = "POST";
  call.url = std::move(url);
  call.headers = std::move(headers);
  call.body = std::move(body);
  call.h2 = h2;
  return call;
}

std::string get_body(const std::string& url) {
  HttpCall call;
  call.url = url;
  return http_call(call).body;
}

Received raw_exchange(int port, const std::string& bytes, bool close_after_send) {
  const int fd = dial_loopback(port, 5);
  if (fd < 0) return {"connect failed", false};
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Only the sending half is closed, so the server sees the end of the input while its answer can
  // still be read.
  if (close_after_send) ::shutdown(fd, SHUT_WR);
  Received out = read_until_close(fd);
  ::close(fd);
  return out;
}

Received read_until_close(int fd) {
  Received out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal that interrupts the read says nothing about the peer, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A receive limit ends the wait with EAGAIN; anything else is the peer.
    out.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return out;
  }
}

Signal::Signal() : fd_(::eventfd(0, EFD_CLOEXEC)) {}

Signal::~Signal() { ::close(fd_); }

// Adds one to the eventfd's counter, which wait() polls but does not read. Once fired, the signal
// therefore stays fired, and later waits return at once.
void Signal::fire() {
  const std::uint64_t one = 1;
  (void)::write(fd_, &one, sizeof one);
}

bool Signal::wait(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Gives the first match, and "" for a missing header as for an empty one. Names are stored in
// lower case, so `name` must be lower case too.
std::string HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

int HttpResult::count(const std::string& name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += k == name ? 1 : 0;
  return n;
}

namespace {

using Clock = std::chrono::steady_clock;

// The outcome codes are curl's, the vocabulary these tests were written in.
enum Code : int {
  // fail() and failed() take this value to mean that nothing has gone wrong yet.
  kOk = 0,
  kMalformedUrl = 3,
  kCouldNotConnect = 7,
  kWeirdReply = 8,
  kHttp2 = 16,
  kPartialFile = 18,
  kGotNothing = 52,
  kWriteError = 23,
  kTimedOut = 28,
  kSendError = 55,
  kReceiveError = 56,
  kHttp2Stream = 92,
};

constexpr long kHttp11 = 2;  // the version numbers curl reports
constexpr long kHttp2Version = 3;

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

struct Target {
  std::string host;  // without brackets
  std::string port;
  // Sent as Host or :authority just as the URL wrote it, with brackets and port.
  std::string authority;
  std::string path;
};

std::optional<Target> parse_url(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find_first_of("/?");
  Target t;
  t.authority = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.path.front() == '?') t.path.insert(0, "/");
  std::string_view a = t.authority;
  if (a.starts_with('[')) {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(a.substr(1, close - 1));
    a.remove_prefix(close + 1);
    t.port = a.starts_with(':') ? std::string(a.substr(1)) : "80";
  } else {
    // Without a colon the position is npos: substr then takes the whole authority as the host, and
    // the port is 80.
    const std::size_t colon = a.rfind(':');
    t.host = std::string(a.substr(0, colon));
    t.port = colon == std::string_view::npos ? "80" : std::string(a.substr(colon + 1));
  }
  return t;
}

// A header line as curl reads CURLOPT_HTTPHEADER: "Name: value" replaces a
// header of that name the client would send itself; "Name:" with nothing
// after it only removes that one.
struct Field {
  std::string name;
  std::string value;
};

std::vector<Field> request_fields(const HttpCall& call, const Target& t, bool with_body) {
  std::vector<Field> fields{{"Host", t.authority}, {"Accept", "*/*"}};
  if (with_body) {
    fields.push_back({"Content-Length", std::to_string(call.body.size())});
    fields.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  }
  // The first `own` entries are the client's defaults and those after them the caller's. With a
  // body there are four defaults; "Content-Type: application/json" removes one, leaving `own` at
  // 3, and is appended behind them. Another Content-Type then finds no default to replace and is
  // appended as well.
  std::size_t own = fields.size();
  for (const std::string& line : call.headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    Field f{line.substr(0, colon), trim(std::string_view(line).substr(colon + 1))};
    // Only the client's own headers are replaced; the caller's repeat.
    const auto own_end = fields.begin() + static_cast<std::ptrdiff_t>(own);
    // Counted before remove_if() runs, because that moves entries about and leaves unspecified
    // values at the end of the range.
    own -= static_cast<std::size_t>(std::count_if(fields.begin(), own_end, [&](const Field& d) { return lower(d.name) == lower(f.name); }));
    fields.erase(std::remove_if(fields.begin(), own_end, [&](const Field& d) { return lower(d.name) == lower(f.name); }), own_end);
    if (!f.value.empty()) fields.push_back(std::move(f));
  }
  return fields;
}

// A blocking socket whose every wait ends at the call's deadline.
class Connection {
 public:
  Connection(HttpResult& r, Clock::time_point deadline, int leave_on) : r_(r), deadline_(deadline), leave_on_(leave_on) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Tries the host's addresses in the order the lookup gave them and keeps the first that
  // connects. A socket that failed is closed before the next attempt.
  bool open(const Target& t) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found) != 0) {
      return fail(kCouldNotConnect, "Couldn't resolve host name");
    }
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    ::freeaddrinfo(found);
    return fd_ >= 0 || fail(kCouldNotConnect, "Couldn't connect to server");
  }

  // Waits until the socket is ready for `events`; 0 when the deadline
  // passed or the test said to leave.
  short wait(short events) {
    for (;;) {
      // Measured afresh on each turn, so interrupted or capped polls do not lengthen the call.
      // Less than a millisecond left counts as passed.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd p[2] = {{fd_, events, 0}, {leave_on_, POLLIN, 0}};
      // Without a `leave_on_` descriptor only the first entry is polled, and the second keeps its
      // initial revents of 0. The cap of 60,000 ms keeps the value within an int; a later deadline
      // just takes more turns.
      const int n = ::poll(p, leave_on_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
      // Checked before the socket, so the wish to leave wins even when data is ready too.
      if (n > 0 && p[1].revents != 0) return 0;
      if (n > 0) return p[0].revents;
      if (n < 0 && errno != EINTR) return POLLERR;
    }
  }

  // Sends all of `bytes`; false when sending failed or the deadline passed.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // Leaving on the test's signal also ends here, so it is reported as a timeout. A socket
      // error makes wait() return nonzero, and send() below then tells what happened.
      if (wait(POLLOUT) == 0) return fail(kTimedOut, "Timeout was reached");
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. MSG_DONTWAIT keeps a large send from blocking past the deadline.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return fail(kSendError, "Failure when sending data to the peer");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `bytes` until the server starts answering (it may refuse a body
  // early); what is left unsent is not sent.
  void send_until_answered(std::string_view bytes) {
    while (!bytes.empty()) {
      const short ev = wait(POLLOUT | POLLIN);
      if (ev == 0) {
        fail(kTimedOut, "Timeout was reached");
        return;
      }
      // Returning without a failure tells the caller to go on and read; bytes, an error or a
      // hang-up all count as an answer.
      if ((ev & (POLLIN | POLLERR | POLLHUP)) != 0) return;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return;  // the answer, if one came, is still to be read
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads what is there into `into`: the count, 0 at the peer's end, -1 on an
  // error or at the deadline (the result says which).
  ssize_t receive(std::string& into) {
    if (wait(POLLIN) == 0) return fail(kTimedOut, "Timeout was reached"), -1;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // The socket was reported ready but had nothing to read, so wait again under the same
      // deadline.
      if (n < 0 && errno == EAGAIN) return receive(into);
      if (n < 0) return fail(kReceiveError, std::string("Recv failure: ") + std::strerror(errno)), -1;
      into.append(buf, static_cast<std::size_t>(n));
      return n;
    }
  }

  // Keeps the first failure, since later ones tend to follow from it. It returns false so that
  // callers can report and leave in one statement.
  bool fail(int code, std::string text) {
    if (r_.curl_code == kOk) {
      r_.curl_code = code;
      r_.error = std::move(text);
    }
    return false;
  }
  bool failed() const { return r_.curl_code != kOk; }
  int fd() const { return fd_; }

 private:
  HttpResult& r_;
  Clock::time_point deadline_;
  int leave_on_;
  int fd_ = -1;
};

// ---- HTTP/1.1

class Http1 {
 public:
  Http1(const HttpCall& call, Connection& conn, HttpResult& r) : call_(call), conn_(conn), r_(r) {}

  // Sends the request in one of three ways (head alone, head and then body after an Expect, or
  // both together), then reads the answer's head and body. Each step stops the call once a failure
  // is recorded.
  void run(const Target& t) {
    const bool with_body = call_.send_body || !call_.body.empty();
    auto fields = request_fields(call_, t, with_body);
    // Like curl, a body over a mebibyte waits for the server's go-ahead.
    const bool expect = with_body && call_.body.size() > 1024 * 1024 &&
                        std::none_of(fields.begin(), fields.end(), [](const Field& f) { return lower(f.name) == "expect"; });
    if (expect) fields.push_back({"Expect", "100-continue"});
    std::string head = call_.method + " " + t.path + " HTTP/1.1\r\n";
    for (const Field& f : fields) head += f.name + ": " + f.value + "\r\n";
    head += "\r\n";
    if (!with_body) {
      if (!conn_.send_all(head)) return;
    } else if (expect) {
      if (!conn_.send_all(head)) return;
      // A second without an answer: the body goes anyway.
      const short ev = conn_.wait(POLLIN);
      const int first = ev == 0 ? 0 : read_head();
      if (first < 0) return;
      if (first == 0 || first == 100) {
        conn_.send_until_answered(call_.body);
        if (conn_.failed()) return;
      } else {
        // A final answer came in place of the go-ahead, so the request body stays unsent and this
        // answer is the result.
        read_body();
        return;
      }
    } else {
      // The send may stop partway because the server has begun to answer. That is no failure, and
      // the answer is read below as usual.
      conn_.send_until_answered(head + call_.body);
      if (conn_.failed()) return;
    }
    if (read_head() < 0) return;
    read_body();
  }

 private:
  // Reads heads until a final one (or, right after an Expect, a 100): its
  // status, or -1 when the call failed.
  int read_head() {
    for (;;) {
      std::size_t end;
      while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = conn_.receive(in_);
        if (n < 0) return -1;
        if (n == 0) {
          // A close before any byte of the head and a close in the middle of it get different
          // codes, so tests can tell them apart.
          return conn_.fail(in_.empty() ? kGotNothing : kWeirdReply,
                            in_.empty() ? "Server returned nothing (no headers, no data)" : "Weird server reply"),
                 -1;
        }
      }
      // Keeps the last header's line end, so the loop below finds "\r\n" after every line. In
      // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" `end` is 21: the head is 23 bytes long, and 25 are taken
      // from `in_`.
      const std::string head = in_.substr(0, end + 2);
      in_.erase(0, end + 4);
      const std::size_t eol = head.find("\r\n");
      const std::string status_line = head.substr(0, eol);
      // Twelve characters are the least that hold "HTTP/1.1 200". The minor version is then at
      // index 7 and the status starts at index 9.
      if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return conn_.fail(kWeirdReply, "Weird server reply"), -1;
      r_.http_version = status_line[7] == '1' ? kHttp11 : 1;
      const int status = std::atoi(status_line.c_str() + 9);
      std::size_t at = eol + 2;
      while (at < head.size()) {
        const std::size_t next = head.find("\r\n", at);
        const std::string line = head.substr(at, next - at);
        at = next + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        r_.headers.emplace_back(lower(line.substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
      }
      r_.status = status;
      if (status >= 200 || status == 100 || status == 101) {
        if (status >= 200) framing();
        // Fired after the status, headers and framing are set but before the body is read, so a
        // test can act while the body is still coming.
        if (status >= 200 && call_.headed != nullptr) call_.headed->fire();
        return status;
      }
    }
  }

  // Decides how read_body() finds the body's end: chunked coding goes before a length, and with
  // neither `left_` stays empty and the body lasts until the close.
  void framing() {
    chunked_ = lower(r_.header("transfer-encoding")).find("chunked") != std::string::npos;
    const std::string length = r_.header("content-length");
    if (!chunked_ && !length.empty()) left_ = std::stoull(length);
    // These answers have no body whatever their headers say; waiting for the announced bytes would
    // hang until the deadline.
    if (call_.method == "HEAD" || r_.status == 204 || r_.status == 304) {
      chunked_ = false;
      left_ = 0;
    }
  }

  // Hands `n` bytes of `in_` to the body; false once the caller has had enough.
  bool deliver(std::size_t n) {
    r_.body.append(in_, 0, n);
    in_.erase(0, n);
    // Checked after the append, so the body can exceed `stop_after`: with a limit of 10 and 8
    // bytes held, a piece of 16 gives 24. The search covers the whole body, so a text split
    // between two pieces is found.
    if ((call_.stop_after != 0 && r_.body.size() >= call_.stop_after) ||
        (!call_.stop_at.empty() && r_.body.find(call_.stop_at) != std::string::npos)) {
      return conn_.fail(kWriteError, "Failure writing output to destination");
    }
    return true;
  }

  // For bodies whose end is marked by a length or by chunks, where the peer's close before that
  // mark means the body was cut.
  bool more() {
    const ssize_t n = conn_.receive(in_);
    if (n < 0) return false;
    if (n == 0) return conn_.fail(kPartialFile, "Transferred a partial file");
    return true;
  }

  void read_body() {
    if (chunked_) {
      read_chunks();
      return;
    }
    // Tests whether a length is known, not whether it is above zero: a known 0 skips the loop and
    // ends the body at once.
    if (left_) {
      while (*left_ > 0) {
        if (in_.empty() && !more()) return;
        const std::size_t n = std::min<std::uint64_t>(*left_, in_.size());
        *left_ -= n;
        if (!deliver(n)) return;
      }
      return;
    }
    for (;;) {  // until the server closes
      if (!in_.empty() && !deliver(in_.size())) return;
      const ssize_t n = conn_.receive(in_);
      // Here the peer's close is the normal end and records no failure; on -1 receive() has
      // already recorded one.
      if (n <= 0) return;
    }
  }

  void read_chunks() {
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (!more()) return;
      }
      // strtoull() stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      const std::uint64_t size = std::strtoull(in_.c_str(), nullptr, 16);
      in_.erase(0, eol + 2);
      if (size == 0) {
        // Trailers, then the empty line.
        for (;;) {
          while ((eol = in_.find("\r\n")) == std::string::npos) {
            if (!more()) return;
          }
          const std::string line = in_.substr(0, eol);
          in_.erase(0, eol + 2);
          if (line.empty()) return;
          const std::size_t colon = line.find(':');
          if (colon != std::string::npos) {
            r_.headers.emplace_back(lower(line.substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
          }
        }
      }
      // Hands over a chunk piece by piece as it arrives, so `stop_at` and `stop_after` can end the
      // call in the middle of a large one.
      std::uint64_t left = size;
      while (left > 0) {
        if (in_.empty() && !more()) return;
        const std::size_t n = std::min<std::uint64_t>(left, in_.size());
        left -= n;
        if (!deliver(n)) return;
      }
      // The line end after the chunk's data may come in a later read, so wait for both bytes
      // before dropping them.
      while (in_.size() < 2) {
        if (!more()) return;
      }
      in_.erase(0, 2);
    }
  }

  const HttpCall& call_;
  Connection& conn_;
  HttpResult& r_;
  // Bytes received but not yet used. A read for the head can bring the start of the body along,
  // and the body readers begin with what is left here.
  std::string in_;
  bool chunked_ = false;
  std::optional<std::uint64_t> left_;
};

// ---- HTTP/2 over cleartext, by prior knowledge

class Http2 {
 public:
  Http2(const HttpCall& call, Connection& conn, HttpResult& r) : call_(call), conn_(conn), r_(r) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &Http2::on_send);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Http2::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2::on_close);
    nghttp2_session_client_new(&session_, cb, this);
    // The session has its own copy of the callbacks, so the set can be freed here.
    nghttp2_session_callbacks_del(cb);
  }
  ~Http2() { nghttp2_session_del(session_); }
  // The session holds a pointer to this object for its callbacks; a copy would share the session
  // and free it twice.
  Http2(const Http2&) = delete;
  Http2& operator=(const Http2&) = delete;

  void run(const Target& t) {
    r_.http_version = kHttp2Version;
    const bool with_body = call_.send_body || !call_.body.empty();
    std::vector<Field> fields{{":method", call_.method}, {":scheme", "http"}, {":authority", t.authority}, {":path", t.path}};
    for (Field& f : request_fields(call_, t, with_body)) {
      // HTTP/2 requires header names in lower case.
      f.name = lower(f.name);
      if (f.name == "host") {
        // Index 2 is :authority in the list above, so that order matters. A caller's Host header
        // thus replaces the URL's authority.
        fields[2].value = f.value;
      } else if (f.name != "connection" && f.name != "keep-alive" && f.name != "transfer-encoding" && f.name != "upgrade" &&
                 f.name != "te") {
        fields.push_back(std::move(f));
      }
    }
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings of `fields`, which must stay unchanged until the request
    // is submitted; nghttp2 copies them then.
    for (const Field& f : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_data_provider body{};
    body.read_callback = &Http2::on_body_read;
    stream_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body ? &body : nullptr, this);
    if (stream_ < 0) {
      conn_.fail(kHttp2, "Error in the HTTP2 framing layer");
      return;
    }
    // Each turn has nghttp2 write its pending frames into `out_`, sends them, and feeds it what
    // the server answers. Frames it queues while reading, such as window updates and
    // acknowledgements, leave on the next turn, so sending must come before each wait.
    while (!closed_ && !conn_.failed()) {
      if (nghttp2_session_send(session_) != 0) {
        conn_.fail(kHttp2, "Error in the HTTP2 framing layer");
        return;
      }
      if (!conn_.send_all(out_)) return;
      out_.clear();
      if (closed_) break;
      std::string in;
      const ssize_t n = conn_.receive(in);
      if (n < 0) return;
      // The connection ended while the stream was still open, so the answer is incomplete even if
      // a status and some body arrived.
      if (n == 0) {
        conn_.fail(kHttp2Stream, "Stream error in the HTTP/2 framing layer: the connection closed");
        return;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) {
        conn_.fail(kHttp2, "Error in the HTTP2 framing layer");
        return;
      }
    }
    // A stream the server reset also counts as closed; its error code is what tells it from a
    // complete answer.
    if (!conn_.failed() && stream_error_ != NGHTTP2_NO_ERROR) {
      conn_.fail(kHttp2Stream, "Stream error in the HTTP/2 framing layer: " + std::string(nghttp2_http2_strerror(stream_error_)));
    }
  }

 private:
  // Only collects the bytes and reports them all as taken. The socket is written in run(), where
  // the deadline applies.
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* self) {
    static_cast<Http2*>(self)->out_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    auto& h = *static_cast<Http2*>(self);
    if (frame->hd.stream_id != h.stream_) return 0;
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      h.r_.status = std::atoi(v.c_str());
      // The status precedes the regular headers in an HTTP/2 block, so the signal fires before
      // those are stored, whereas Http1 fires after them.
      if (h.r_.status >= 200 && h.call_.headed != nullptr) h.call_.headed->fire();
    } else if (!n.starts_with(':')) {
      h.r_.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* self) {
    auto& h = *static_cast<Http2*>(self);
    // One read can hold several data frames. Once the call has failed or had enough, the rest are
    // dropped and the body stays as it was.
    if (stream != h.stream_ || h.conn_.failed()) return 0;
    h.r_.body.append(reinterpret_cast<const char*>(data), len);
    if ((h.call_.stop_after != 0 && h.r_.body.size() >= h.call_.stop_after) ||
        (!h.call_.stop_at.empty() && h.r_.body.find(h.call_.stop_at) != std::string::npos)) {
      // The callback still returns 0, so nghttp2 sees no error; run() ends its loop on seeing the
      // recorded failure.
      h.conn_.fail(kWriteError, "Failure writing output to destination");
    }
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream, uint32_t error, void* self) {
    auto& h = *static_cast<Http2*>(self);
    if (stream == h.stream_) {
      h.closed_ = true;
      h.stream_error_ = error;
    }
    return 0;
  }

  static ssize_t on_body_read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                              void* self) {
    auto& h = *static_cast<Http2*>(self);
    // Gives the next piece of the body, at most `length` bytes. If 16,384 are asked for each time,
    // a body of 20,000 goes out as 16,384 and then 3,616, the second with the end flag. An empty
    // body sends that flag at once with no bytes.
    const std::size_t n = std::min(length, h.call_.body.size() - h.body_at_);
    std::memcpy(buf, h.call_.body.data() + h.body_at_, n);
    h.body_at_ += n;
    if (h.body_at_ == h.call_.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  const HttpCall& call_;
  Connection& conn_;
  HttpResult& r_;
  nghttp2_session* session_ = nullptr;
  int32_t stream_ = -1;
  bool closed_ = false;
  uint32_t stream_error_ = NGHTTP2_NO_ERROR;
  std::string out_;
  std::size_t body_at_ = 0;
};

}  // namespace

HttpResult http_call(const HttpCall& call) {
  HttpResult r;
  // One deadline for the whole call, not for each wait, so a server that sends a byte now and then
  // cannot stretch it. Without a positive limit it is 30 seconds.
  const auto deadline = Clock::now() + std::chrono::milliseconds(call.give_up_after_ms > 0 ? call.give_up_after_ms : 30'000);
  const auto target = parse_url(call.url);
  if (!target) {
    r.curl_code = kMalformedUrl;
    r.error = "URL using bad/illegal format or missing URL";
    return r;
  }
  // `conn` keeps a reference to `r`, which is therefore declared first. The connection serves this
  // call alone and closes on return, which is also how the server notices a client that left
  // early.
  Connection conn(r, deadline, call.leave_on);
  if (!conn.open(*target)) return r;
  if (call.h2) {
    Http2(call, conn, r).run(*target);
  } else {
    Http1(call, conn, r).run(*target);
  }
  return r;
}

}  // namespace corvanth::testing
