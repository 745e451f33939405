// common/url.hpp: URL texts as the gateway shows and extends them, all read
// by Boost.URL the way curl reads them. A configured URL may carry a secret
// (user:password@ or ?api-key=...), so every URL that reaches a log line, an
// error body or /stats goes through redacted_url. The helpers give back the
// caller's text with their change made, not a rewritten URL. Pure;
// thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvanth {

// The text as curl reads a URL, ready for an RFC 3986 parser: `scheme` and
// "://" put in front when it names none ("api.test/v1" -> "http://api.test/v1"
// for "http"), and every '@' of the authority but the last percent-encoded,
// since curl ends the userinfo at the last one ("https://u:p@ss@h" ->
// "https://u:p%40ss@h").
std::string as_curl_reads(std::string_view text, std::string_view scheme);

// The URL with its userinfo and every query value replaced by "***":
// "https://u:p@h/v1?api-key=k&x" -> "https://***@h/v1?api-key=***&x".
// A text without those parts comes back unchanged. Of a text that is no URL
// only the scheme is shown ("https://***"), unless it holds no '@' or '?'.
std::string redacted_url(std::string_view url);

// `url` with `suffix` appended to its path, before any query or fragment:
// ("https://h/v1?k=1", "/chat/completions") -> "https://h/v1/chat/completions?k=1".
std::string append_to_path(std::string_view url, std::string_view suffix);

// The URL up to the end of its path: no query, no fragment.
std::string_view before_query(std::string_view url);

// The value of `name` in a request target's query (first occurrence),
// undecoded; empty for a name without '='. A target that is no URL target
// has none.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);
// `path_and_query` ("/models/m:stream?alt=sse") after the URL's path, its
// query joined to the URL's own ("?alt=sse&k=v").
std::string append_to_url(std::string_view url, std::string_view path_and_query);

// The "host:port" a URL's requests dial: the scheme's port (80, 443) when
// none is given; a URL without a scheme is taken as https here. Userinfo,
// path and query are left out.
std::string host_and_port(std::string_view url);

// A Redis server's address, as `redis://[[user]:password@]host[:port][/db]`
// gives it (port 6379 and database 0 unless named). The password is a
// secret: never logged.
struct RedisAddress {
  std::string host;
  unsigned port = 6379;
  std::string user;
  std::string password;
  unsigned db = 0;
};
// The address, or nothing when the text is no such URL.
std::optional<RedisAddress> parse_redis_url(std::string_view text);

}  // namespace corvanth
