// http/message.hpp: the request and response as the server adapters hand them
// to the handler, the same for HTTP/1.1 and HTTP/2. Knows nothing of chat
// completions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/text.hpp"

namespace corvanth::http {

inline constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

// An empty `name` marks a group of whole fields the gateway made itself:
// `value` holds their "name: value\r\n" lines (lower-case names, no line
// break in a value), written as they stand. One allocation for the group,
// where six fields would take six more. Never made from outside input (a
// field name is at least one character).
struct Header {
  std::string name;
  std::string value;
};

// Each field of a group's lines, in order.
void for_each_field_line(std::string_view lines, const std::function<void(std::string_view, std::string_view)>& f);

// A header of an upstream's answer: views into the answer's head, which
// lives as long as the answer.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// The value of the first header of that name in `headers`.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);
std::optional<std::string_view> find_header(const std::vector<FieldView>& headers, std::string_view name);
// Folds the ASCII letters of a header name to lower case, in place.
void lower_name(std::string& name);

// Tells those who work for a request that its client is gone (its
// connection closed or its stream was reset), so that they stop: an upstream
// call ends at once, and no new one starts. Lives on the connection's thread.
class Departure {
 public:
  bool gone() const { return gone_; }
  // Marks the client gone and calls each listener once.
  void leave();
  // Calls `f` when the client leaves; the id takes it back (forget).
  std::uint64_t on_leave(std::function<void()> f);
  void forget(std::uint64_t id);

 private:
  bool gone_ = false;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<Header> headers;
  std::string body;
  enum class Body { Complete, TooLarge, Failed };
  Body body_state = Body::Complete;
  std::string body_error;  // the transport's description when Failed
  std::shared_ptr<Departure> departure = std::make_shared<Departure>();
  bool http2 = false;  // came over HTTP/2 (h2c), else HTTP/1.x

  std::string_view path() const;  // target without the query
  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One item of a streamed response body.
struct BodyItem {
  enum class Kind { Chunk, End, Error };
  Kind kind = Kind::End;
  std::string data;  // the chunk
};

// A response body produced piece by piece. The server asks for the next item
// only after the previous one was written, so a slow client slows the source.
// Destroying the source (client gone) must release what it holds.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyItem> next() = 0;
  // The client is gone: a pending or later next() ends (End) at once,
  // without reporting anything. Called on the thread that runs next().
  virtual void abandon() {}
  // Whether a shutdown waits for this body to end (an answer does; a live
  // feed that never ends of itself does not, and ends with the process).
  virtual bool holds_shutdown() const { return true; }
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;                    // used when `stream` is empty
  std::unique_ptr<BodySource> stream;  // a streamed body (chunked / DATA frames)

  void set_header(std::string name, std::string value);  // replaces
  std::optional<std::string_view> header(std::string_view name) const;
};

// Never throws; answers every request it gets (errors become responses).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// "200 OK"-style text: the number, a blank and the reason phrase, or
// "<unknown status code>" after the number.
std::string status_text(int status);

// A 2xx status.
constexpr bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace corvanth::http
