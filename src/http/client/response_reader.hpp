// http/client/response_reader.hpp: an upstream's HTTP/1.1 answer read from
// its bytes as they come, without I/O: the head, then the body as its
// framing says. Pure and allocation-light; the client, its tests and a
// fuzz target use it (as nginx keeps its parsers apart from its proxy).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/failure.hpp"
#include "http/message.hpp"

namespace corvanth::http::wire {

// A header name is a token (RFC 9110 5.1).
bool is_token(std::string_view name);

// What a response head says. The fields are views into `text`, the head
// as it came: a Head is never copied or moved once read.
struct Head {
  int status = 0;
  std::string text;
  std::vector<FieldView> headers;  // names that are not tokens left out
  bool keep_alive = true;
  enum class Framing { None, Length, Chunked, Close } framing = Framing::Close;
  std::uint64_t length = 0;  // the body's, when the framing is Length
};

// Reads one response: its head, then its body as the framing says.
class ResponseReader {
 public:
  static constexpr std::size_t kMaxHead = 100 * 1024;
  enum class State { Head, Body, Done, Failed };

  // The answer to a HEAD request, or to CONNECT, has no body.
  void no_body_expected() { no_body_ = true; }
  // Takes the bytes `data` holds from `at` on: the head when it is whole
  // (then `head()` is set and State::Body or Done), body bytes appended to
  // `body`. Returns how many it used; what is left (the rest of a
  // head, a chunk's size line cut short) waits for more bytes.
  std::size_t take(std::string_view data, std::string& body);
  // The peer closed: the end of a body that lasts until then, else a
  // failure when a head or body was cut short.
  void closed();

  State state() const { return state_; }
  const Head& head() const { return head_; }
  Head& head() { return head_; }
  bool head_done() const { return state_ == State::Body || state_ == State::Done; }
  // Failed: why (curl's words and a detail).
  Failure failure() const { return failure_; }
  std::string error() const { return state_ == State::Failed ? std::string(failure_text(failure_)) : std::string(); }
  const std::string& error_detail() const { return detail_; }

 private:
  // What the fields that frame the body say, as the head is read.
  struct Framing {
    bool close = false;
    bool keep_alive_token = false;
    bool transfer_encoding = false;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool framed_last = false;  // the field taken last was Content-Length or Transfer-Encoding
    // Takes one of the fields; why the framing cannot be trusted, or null.
    [[gnu::noinline]] const char* take(std::string_view name, std::string_view value, bool odd_value);
  };
  std::size_t take_head(std::string_view data);
  // Fails the head: its framing is unclear. Returns `end`.
  std::size_t unclear(const char* why, std::size_t end);
  std::size_t take_body(std::string_view data, std::string& body);
  void fail(Failure failure, std::string detail);

  State state_ = State::Head;
  Head head_;
  bool no_body_ = false;
  enum class Chunk { Size, Data, DataEnd, Trailer } chunk_ = Chunk::Size;
  std::uint64_t remaining_ = 0;
  std::uint64_t received_ = 0;
  bool partial_head_ = false;
  Failure failure_ = Failure::WeirdReply;
  std::string detail_;
};

}  // namespace corvanth::http::wire
