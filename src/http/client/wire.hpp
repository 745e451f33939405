// http/client/wire.hpp: the bytes of an HTTP/1.1 exchange with an upstream,
// without I/O: URLs as the client dials them, the proxy rules of the
// environment, request heads, and a response reader that takes the bytes
// as they come (head, then the body as its framing says). Pure and
// allocation-light; the client and its tests use it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace corvanth::http::wire {

struct Url {
  bool https = false;
  std::string host;       // without brackets ("::1")
  std::string port;       // always set ("80", "443" when the URL names none)
  std::string authority;  // as the Host header gives it: host, [v6] and :port when not the scheme's
  std::string target;     // path and query ("/" when empty), no fragment
  std::string userinfo;   // "user:password" as written (percent-encoded), or empty
  std::string origin;     // "http://" or "https://", then the authority
  bool ip_literal = false;
};

// Parses an http or https URL. A URL without a scheme is http (as curl
// took it). Empty when it is not one: `why` says what is wrong, in curl's
// words ("URL using bad/illegal format or missing URL", "Unsupported
// protocol").
std::optional<Url> parse_url(std::string_view text, std::string* why = nullptr);

// Where a redirect's Location points, from the URL that was asked.
std::string resolve_location(const Url& from, std::string_view location);

// Why a redirect from `from` to `to` is not followed, empty when it may be:
// from https to http (the prompt would go in cleartext), or to a link-local
// address or a cloud's metadata service.
std::string refused_redirect(const Url& from, const Url& to);

// "Basic base64(user:password)" of percent-encoded userinfo.
std::string basic_credentials(std::string_view userinfo);

// Whether NO_PROXY's list (commas or blanks between entries) exempts `host`:
// "*", a name or a domain suffix (with or without its leading dot), an
// address, or an address range in CIDR form. Case does not matter.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// Whether `host` (a name, or an address with or without brackets) is where
// a redirect must never lead: a link-local address (169.254.0.0/16,
// fe80::/10, also as an IPv4-mapped IPv6 address) or a cloud's metadata
// service by name.
bool is_link_local_host(std::string_view host);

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
  const std::string& error() const { return error_; }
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
  void fail(std::string error, std::string detail);

  State state_ = State::Head;
  Head head_;
  bool no_body_ = false;
  enum class Chunk { Size, Data, DataEnd, Trailer } chunk_ = Chunk::Size;
  std::uint64_t remaining_ = 0;
  std::uint64_t received_ = 0;
  bool partial_head_ = false;
  std::string error_;
  std::string detail_;
};

}  // namespace corvanth::http::wire
