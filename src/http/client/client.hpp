// http/client/client.hpp: the one shared outbound HTTP client, HTTP/1.1 on
// Asio (TLS through asio::ssl). A call runs on the io_context of the
// coroutine that makes it, with a keep-alive pool per io_context: no second
// reactor, no thread per request, no blocking call on a worker. Response
// heads arrive before bodies; a body is read whole or piece by piece, and
// nothing is read from the upstream until the reader asks (back-pressure).
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio::ssl {
class context;
}

#include "common/result.hpp"
#include "http/client/failure.hpp"
#include "http/client/proxy.hpp"
#include "http/message.hpp"

namespace corvanth::http {

struct ClientSettings {
  std::chrono::milliseconds total_timeout{120'000};  // 0: no limit
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds idle_connection{30};
  std::chrono::seconds tcp_keepalive{15};
  long max_redirects = 10;
  // A body read whole (read_all) past this many bytes fails the call.
  std::uint64_t max_body = 64 * 1024 * 1024;
};

// A failed call: its kind (failure.hpp), a one-line text, its causes
// (outermost first: the kind's words, then the particulars), and a
// detailed diagnostic.
struct ClientError {
  Failure failure = Failure::Gateway;
  std::string text;
  std::vector<std::string> causes;
  std::string detail;
  bool body = false;  // the answer's head had arrived: its body failed
  // The upstream could not be reached (resolving, connecting, the proxy,
  // TLS), before any answer.
  bool connect() const { return failure_row(failure).unreachable && !body; }
  bool timeout() const { return failure_row(failure).timeout; }
  bool client_gone() const { return failure == Failure::ClientGone; }
  // The text followed by " → cause" for each cause.
  std::string with_causes() const;
};

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;
  // The names of the headers that carry credentials besides Authorization,
  // Cookie and Proxy-Authorization (an API's key header): they go only to
  // the origin they were meant for, never on after a redirect to another.
  // The names live in a static table.
  std::span<const std::string_view> credentials;
  std::string body;
  // When set, the call ends as soon as the client it works for leaves, and
  // does not start when it has left already.
  std::shared_ptr<Departure> departure;
};

class Transfer;

// A response whose head has arrived. Dropping it ends the transfer at once
// and frees its connection.
class ClientResponse {
 public:
  explicit ClientResponse(std::shared_ptr<Transfer> t);
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status() const;
  // The body lasts until the upstream closes (no length, no chunking): its
  // end does not tell whether it is whole.
  bool ends_at_close() const;
  // Views into the answer's head: valid while this response lives.
  const std::vector<FieldView>& headers() const;
  // The URL that answered (the last of any redirects), as asked: it may
  // hold a secret, shown only through redacted_url.
  const std::string& url() const;

  // The whole body.
  boost::asio::awaitable<Result<std::string, ClientError>> read_all();
  // The next piece of the body: a chunk, or std::nullopt at the end.
  boost::asio::awaitable<Result<std::optional<std::string>, ClientError>> next_chunk();
  // Makes a waiting next_chunk() return the end at once (the reader is gone);
  // the connection is closed.
  void abandon();
  // The reader wants no more of the body (it has what it needs): the rest
  // is read and dropped after this response is gone, at most 64 KiB within
  // a second, so that the connection can serve the next call; past that it
  // is closed. Call it just before dropping the response.
  void release();

 private:
  std::shared_ptr<Transfer> t_;
};

// The Via entry every outgoing request carries ("1.1 corvanth-" and a
// token drawn by each running process): a request that arrives carrying it
// came back through this very gateway, a loop.
std::string_view own_via();
// Whether one of the request's Via fields holds this process's entry.
bool came_through_here(const std::vector<Header>& headers);

class Client {
 public:
  // Reads the proxy and certificate-authority settings from the environment
  // once.
  static Result<std::shared_ptr<Client>, std::string> create(ClientSettings settings);

  // Sends the request on the calling coroutine's io_context and resumes when
  // the response head has arrived (or the call failed).
  boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>, ClientError>> send(ClientRequest request);

  const ClientSettings& settings() const { return settings_; }

 private:
  friend class Transfer;
  Client() = default;
  ClientSettings settings_;
  wire::ProxySettings proxies_;
  // The system's authorities, or those of CURL_CA_BUNDLE, SSL_CERT_FILE
  // and SSL_CERT_DIR; a file named there that cannot be read fails every
  // HTTPS call with `tls_error_`.
  // Made at the first HTTPS call (loading the system's store takes a
  // while); then shared by every thread.
  boost::asio::ssl::context* tls() const;
  mutable std::once_flag tls_once_;
  mutable std::shared_ptr<boost::asio::ssl::context> tls_;
  mutable std::string tls_error_;
};

}  // namespace corvanth::http
