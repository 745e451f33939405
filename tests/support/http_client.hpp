// tests/support/http_client.hpp: a blocking client for service tests, over
// HTTP/1.1 or cleartext HTTP/2 (prior knowledge, through nghttp2). It sends
// what curl would (Host, Accept, a form Content-Type with a body unless the
// headers name one, Expect: 100-continue past a mebibyte) and reports
// outcomes in curl's codes.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace corvanth::testing {

struct HttpResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string error;  // what failed, when the transfer did not end normally
  int curl_code = 0;      // 0 for a normal end, else the code curl gives (CURLE_*)
  long http_version = 0;  // as curl numbers them: 2 for HTTP/1.1, 3 for HTTP/2

  std::string header(const std::string& name) const;  // first value, or ""
  int count(const std::string& name) const;
};

class Signal;

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" drops a header the client adds itself
  std::string body;
  bool h2 = false;
  bool send_body = false;
  // When set, the client hangs up once it holds this many body bytes.
  std::size_t stop_after = 0;
  // When set, the client hangs up after this long without the whole answer.
  long give_up_after_ms = 0;
  // When set, the client hangs up once this descriptor is readable (a
  // Signal's fd(): a hang-up on the test's command).
  int leave_on = -1;
  // When set, fired once the answer's status has come.
  Signal* headed = nullptr;
  // When set, the client hangs up once the body holds this text.
  std::string stop_at;
};

// A command across threads: readable once fired (an eventfd).
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  int fd() const { return fd_; }
  void fire();
  // Whether it was fired, waiting up to `limit` (a failing test past it).
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
};

HttpResult http_call(const HttpCall& call);

// A POST of a JSON body: "Content-Type: application/json" comes before `headers`.
HttpCall json_post(std::string url, std::string body, std::vector<std::string> headers = {}, bool h2 = false);

// The body of a GET of `url` (for /stats).
std::string get_body(const std::string& url);

// A blocking loopback connection to `port`, whose reads give up after
// `receive_limit_secs` (0: never); -1 when the connect fails.
int dial_loopback(int port, int receive_limit_secs = 0);

// What a connection received, and how the reading ended.
struct Received {
  std::string bytes;
  // The peer ended the connection (an end of stream or a reset); false when
  // the reader's own receive limit ran out first: a peer that hangs.
  bool closed = false;
};

// Sends `bytes` on a fresh loopback connection to `port` and returns what
// comes back until the server closes or 5 s pass (then `closed` is false).
Received raw_exchange(int port, const std::string& bytes, bool close_after_send = false);

// What `fd` receives until the peer closes or a read fails or times out.
Received read_until_close(int fd);

}  // namespace corvanth::testing
