#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

namespace corvanth::testing {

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

std::string raw_exchange(int port, const std::string& bytes, bool close_after_send) {
  const int fd = dial_loopback(port, 5);
  if (fd < 0) return "connect failed";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_after_send) ::shutdown(fd, SHUT_WR);
  std::string out = read_until_close(fd);
  ::close(fd);
  return out;
}

std::string read_until_close(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

struct BodySink {
  std::string* body;
  std::size_t stop_after;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  sink->body->append(data, size * n);
  if (sink->stop_after != 0 && sink->body->size() >= sink->stop_after) return 0;  // hang up
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon == std::string::npos || line.starts_with("HTTP/")) return size * n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  r->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

}  // namespace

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

HttpResult http_call(const HttpCall& call) {
  HttpResult r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.give_up_after_ms > 0 ? call.give_up_after_ms : 30'000L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   call.h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (call.send_body || !call.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& hd : call.headers) list = curl_slist_append(list, hd.c_str());
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  BodySink sink{&r.body, call.stop_after};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  const CURLcode rc = curl_easy_perform(h);
  r.curl_code = rc;
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

}  // namespace corvanth::testing
