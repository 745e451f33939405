/*
 * Checks how the HTTP client reads URLs, redirects, proxy exceptions, response bytes and header
 * names. Tables pair inputs with exact results, error texts included, so a change of wording in
 * the code under test has to be made here too. The response table goes through read_cut_at, which
 * feeds a ResponseReader from a buffer and copies what it reports into a Read. Apart from that
 * helper and its result type, the tests share no state and can run in any order.
 */
#include "http/client/proxy.hpp"
#include "http/client/response_reader.hpp"
#include "http/client/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvanth::http::wire {
namespace {

using namespace std::string_view_literals;

TEST(WireUrl, ParsesWhatTheClientDials) {
  struct Case {
    std::string_view text;
    bool https;
    std::string_view host, port, authority, target, userinfo;
  };
  const Case cases[] = {
      {"http://h/v1", false, "h", "80", "h", "/v1", ""},
      {"HTTPS://h:8443/p?q=1#frag", true, "h", "8443", "h:8443", "/p?q=1", ""},
      {"https://h:443", true, "h", "443", "h", "/", ""},
      {"http://[::1]:9/x", false, "::1", "9", "[::1]:9", "/x", ""},
      {"h:81/x", false, "h", "81", "h:81", "/x", ""},
      {"http://u:p%40ss@h/v1?api-key=k", false, "h", "80", "h", "/v1?api-key=k", "u:p%40ss"},
      {"http://h?x=1", false, "h", "80", "h", "/?x=1", ""},
      // A password with '@' as it is: the last '@' ends the userinfo.
      {"https://u:p@ss@h/v1?q=@", true, "h", "443", "h", "/v1?q=@", "u:p%40ss"},
      {"http://@a@b@h:81", false, "h", "81", "h:81", "/", "%40a%40b"},
  };
  for (const Case& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->https, c.https) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.text;
  }
  struct Bad {
    std::string_view text, why;
  };
  // Port 0, a port too large for 16 bits, an empty host and an unclosed bracket are refused. So
  // are spaces and line breaks: the target is sent in the request line, where a CR LF would start
  // a header of its own.
  const Bad bad[] = {
      {"ftp://h/", "Unsupported protocol"},
      {"http://h:0/", "URL using bad/illegal format or missing URL"},
      {"http://h:99999/", "URL using bad/illegal format or missing URL"},
      {"http:///x", "URL using bad/illegal format or missing URL"},
      {"http://h/a b", "URL using bad/illegal format or missing URL"},
      {"http://h/a\r\nX-Injected: 1", "URL using bad/illegal format or missing URL"},
      {"http://[::1/", "URL using bad/illegal format or missing URL"},
      {"http://[::1]:84:x/", "URL using bad/illegal format or missing URL"},
      {"", "URL using bad/illegal format or missing URL"},
  };
  for (const Bad& b : bad) {
    std::string why;
    EXPECT_FALSE(parse_url(b.text, &why)) << b.text;
    EXPECT_EQ(why, b.why) << b.text;
  }
}

TEST(WireUrl, RedirectLocationsAndCredentials) {
  const Url from = *parse_url("https://h:8443/v1/chat/completions?x=1");
  EXPECT_EQ(resolve_location(from, "http://other/v2"), "http://other/v2");
  EXPECT_EQ(resolve_location(from, "//other/v2"), "https://other/v2");
  EXPECT_EQ(resolve_location(from, "/moved/v1"), "https://h:8443/moved/v1");
  // A relative path replaces what follows the last slash, so completions gives way to responses
  // and the old query goes. A bare query, as in the next check, keeps the path.
  EXPECT_EQ(resolve_location(from, "responses"), "https://h:8443/v1/chat/responses");
  EXPECT_EQ(resolve_location(from, "?y=2"), "https://h:8443/v1/chat/completions?y=2");
  EXPECT_EQ(basic_credentials("Aladdin:open%20sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_credentials("user"), "Basic dXNlcjo=");
  EXPECT_EQ(basic_credentials(parse_url("http://u:p@ss@h/")->userinfo), basic_credentials("u:p%40ss"));
}

TEST(WireUrl, RedirectsNeverGoToCleartextOrLinkLocalAddresses) {
  struct Case {
    std::string_view from, to, why;
  };
  // An empty reason means that the redirect may be followed. Some rows stand at the edges of the
  // link-local ranges: fe80::/10 runs up to febf, so febf::1 is refused and fec0::1 passes. An
  // IPv4 address mapped into IPv6 counts as the IPv4 one. The host name with capitals and a final
  // dot is still recognised, yet the reason repeats it as written.
  const Case cases[] = {
      {"https://h/v1", "https://other/v1", ""},
      {"http://h/v1", "https://h/v1", ""},
      {"http://h/v1", "http://127.0.0.1:9/v1", ""},
      {"https://h/v1", "http://h/v1", "a redirect from https to http"},
      {"http://h/v1", "http://169.254.169.254/latest/meta-data", "a redirect to 169.254.169.254, a link-local address"},
      {"http://h/v1", "http://[fe80::1]/x", "a redirect to fe80::1, a link-local address"},
      {"http://h/v1", "http://[febf::1]/x", "a redirect to febf::1, a link-local address"},
      {"http://h/v1", "http://[::ffff:169.254.1.1]/x", "a redirect to ::ffff:169.254.1.1, a link-local address"},
      {"http://h/v1", "http://Metadata.Google.Internal./x", "a redirect to Metadata.Google.Internal., a link-local address"},
      {"http://h/v1", "http://instance-data/x", "a redirect to instance-data, a link-local address"},
      {"http://h/v1", "http://[fec0::1]/x", ""},
      {"http://h/v1", "http://169.253.1.1/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refused_redirect(*parse_url(c.from), *parse_url(c.to)), c.why) << c.to;
}

TEST(WireProxy, NoProxyMatches) {
  struct Case {
    std::string_view list, host;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.EXAMPLE.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"localhost, 127.0.0.1", "127.0.0.1", true},
      {"localhost,127.0.0.1", "localhost", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"", "example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches) << c.list << " / " << c.host;
}

// What a reader makes of a response, fed in two pieces cut at every place
// (as reads may cut it), and then told of the close when asked.
struct Read {
  ResponseReader::State state = ResponseReader::State::Head;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;
  std::string error;
};

// The cut must not exceed the size of bytes, or substr throws. A cut at either end makes one piece
// empty, which take has to accept.
Read read_cut_at(std::string_view bytes, std::size_t cut, bool close_after) {
  ResponseReader reader;
  std::string buffer;
  std::string body;
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    buffer.append(piece);
    // take returns how many bytes it used. Those leave the buffer, and whatever is left waits at
    // the front for the next piece; a wrong count would lose bytes or feed them twice. The payload
    // of both pieces gathers in body.
    buffer.erase(0, reader.take(buffer, body));
    if (reader.state() == ResponseReader::State::Failed) break;
  }
  // The close completes a body that has no stated length, and fails one that stops short of its
  // length or in the middle of a chunk.
  if (close_after) reader.closed();
  Read r;
  r.state = reader.state();
  // A refused head may still carry a status, as the row with 999 expects, so a failed reader is
  // asked for its head as well.
  if (reader.head_done() || reader.state() == ResponseReader::State::Failed) {
    r.status = reader.head().status;
    for (const FieldView& f : reader.head().headers) r.headers.emplace_back(f.name, f.value);
    r.keep_alive = reader.head().keep_alive;
  }
  r.body = body;
  r.error = reader.error() + (reader.error_detail().empty() ? "" : ": " + reader.error_detail());
  return r;
}

TEST(WireResponse, HeadsAndBodiesHoweverTheyAreCut) {
  using State = ResponseReader::State;
  struct Case {
    std::string_view name;
    // A row that contains a NUL needs the sv suffix, since a plain literal converts to a view that
    // ends at the first NUL.
    std::string_view bytes;
    bool close_after;
    State state;
    int status;
    std::size_t headers;
    std::string_view body;
    bool keep_alive;
  };
  // In the chunked row, 5;ext=1 announces five bytes and its extension is ignored, A is
  // hexadecimal for ten, and 0 ends the body. The trailer is not counted among the headers, which
  // leaves one. A 200 with neither length nor chunks runs until the close, so its connection
  // cannot be kept. The literal in the odd fields row is split after \x7f because the b that
  // follows would be read as another hex digit.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello", false, State::Done, 200, 2, "hello", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n", false,
       State::Done, 200, 1, "hello0123456789", true},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, State::Done, 200, 0, "until the end", false},
      {"http/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, State::Done, 200, 1, "ok", false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, State::Done, 200, 2, "", false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, State::Done, 204, 0, "", true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, State::Done, 200, 1, "ok", true},
      // A name that is not a token (and a line that is not a field, and an
      // old-style continuation) is left out; the rest stands.
      {"odd fields", "HTTP/1.1 200 OK\r\nx-ratelimit-a\x7f" "b: 1\r\nnot a field\r\n folded\r\nx-ratelimit-ok: 2\r\nContent-Length: 0\r\n\r\n",
       false, State::Done, 200, 2, "", true},
      {"cut short by length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true, State::Failed, 200, 1, "half", false},
      {"cut short in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhalf", true, State::Failed, 200, 1, "half", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nok", false, State::Failed, 200, 1, "", false},
      // Framing two readers could read differently is never relayed.
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, State::Failed, 200, 1, "", false},
      {"a folded length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n 0\r\n\r\nabc", false, State::Failed, 200, 1, "", false},
      {"a folded transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\n\r\n", false, State::Failed, 200, 1, "", false},
      {"a space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false, State::Failed, 200, 1, "", false},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, State::Failed, 200, 1, "", false},
      {"two transfer codings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false, State::Failed, 200, 1, "", false},
      {"a 204 with a body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false, State::Failed, 204, 1, "", false},
      {"a 304 chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, State::Failed, 304, 1, "", false},
      {"a status past 599", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", false, State::Failed, 999, 0, "", false},
      {"a status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", false, State::Failed, 99, 0, "", false},
      // A value with a CR (or NUL) inside is left out, never passed on.
      {"a CR inside a value", "HTTP/1.1 200 OK\r\nContent-Type: application/json\rSet-Cookie: a=b\r\nX-Nul: a\0b\r\nContent-Length: 0\r\n\r\n"sv, false,
       State::Done, 200, 1, "", true},
      {"a 304 with its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, State::Done, 304, 1, "", true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Failed, 200, 1, "", false},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, State::Failed, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    // The end position is included: there the whole response arrives first and an empty piece
    // follows, the reverse of cut 0. A row of n bytes is thus read n + 1 times.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const Read r = read_cut_at(c.bytes, cut, c.close_after);
      ASSERT_EQ(r.state, c.state) << c.name << " cut at " << cut << ": " << r.error;
      EXPECT_EQ(r.status, c.status) << c.name << " cut at " << cut;
      EXPECT_EQ(r.body, c.body) << c.name << " cut at " << cut;
      // A failed answer never leaves its connection to another.
      EXPECT_EQ(r.keep_alive, c.keep_alive) << c.name << " cut at " << cut;
      if (c.state == State::Done) {
        EXPECT_EQ(r.headers.size(), c.headers) << c.name;
        EXPECT_EQ(r.error, "") << c.name;
      } else {
        EXPECT_NE(r.error, "") << c.name << " cut at " << cut;
      }
    }
  }
  // The fields as they came, names that are tokens only.
  const auto named = [&](std::string_view name) {
    // The name has to be one from the table, as the search result is read at once. The row is
    // copied, but its views point at string literals and outlive it.
    return *std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == name; });
  };
  const Read odd = read_cut_at(named("odd fields").bytes, 0, false);
  EXPECT_EQ(odd.headers, (std::vector<std::pair<std::string, std::string>>{{"x-ratelimit-ok", "2"}, {"Content-Length", "0"}}));
  EXPECT_EQ(read_cut_at(named("a CR inside a value").bytes, 0, false).headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "0"}}));
  // Nothing at all before the close, and a head cut short, are told apart.
  EXPECT_EQ(read_cut_at("", 0, true).error, "Server returned nothing (no headers, no data): the upstream closed the connection without an answer");
  EXPECT_EQ(read_cut_at("HTTP/1.1 200", 0, true).error.substr(0, 18), "Weird server reply");
  // A head that never ends is refused past 100 KiB.
  const std::string endless = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(ResponseReader::kMaxHead, 'a');
  // The status line and the field name come on top of kMaxHead letters, so the limit is passed
  // without a blank line. The reader has to fail on its own, as no close is reported.
  EXPECT_EQ(read_cut_at(endless, 0, false).state, State::Failed);
}

TEST(WireResponse, InformationalHeadsComeBeforeTheAnswer) {
  ResponseReader reader;
  std::string body;
  const std::string bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // A 100 has no body, so the reader is done at the blank line and used should be 25, the length
  // of the first head. The bytes after it are left for the next reader.
  const std::size_t used = reader.take(bytes, body);
  ASSERT_EQ(reader.state(), ResponseReader::State::Done);
  EXPECT_EQ(reader.head().status, 100);  // the client reads the next head with a new reader
  ResponseReader next;
  next.take(std::string_view(bytes).substr(used), body);
  EXPECT_EQ(next.head().status, 200);
  EXPECT_EQ(body, "ok");
}

}  // namespace
}  // namespace corvanth::http::wire

namespace corvanth::http {
namespace {

// Only the ASCII capitals change, wherever they sit in the name.
TEST(HeaderNames, LowerCaseFoldsOnlyAsciiCapitals) {
  // The shifts put each byte value at each offset within a group of eight, and the lengths run
  // from 256 to 263, which leaves zero to seven bytes over. A fold that takes eight bytes at a
  // time is thus tried in each position and on each tail.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    std::string name(shift, 'Q');
    for (int b = 0; b < 256; ++b) name.push_back(static_cast<char>(b));
    std::string want = name;
    for (char& c : want) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    lower_name(name);
    EXPECT_EQ(name, want) << "shift " << shift;
  }
}

}  // namespace
}  // namespace corvanth::http
