// common/url.hpp: URL texts as the gateway shows and extends them. A
// configured URL may carry a secret (user:password@ or ?api-key=...), so
// every URL that reaches a log line, an error body or /stats goes through
// redacted_url. Pure; thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvanth {

// The URL with its userinfo and every query value replaced by "***":
// "https://u:p@h/v1?api-key=k&x" -> "https://***@h/v1?api-key=***&x".
// A text without those parts comes back unchanged.
std::string redacted_url(std::string_view url);

// `url` with `suffix` appended to its path, before any query or fragment:
// ("https://h/v1?k=1", "/chat/completions") -> "https://h/v1/chat/completions?k=1".
std::string append_to_path(std::string_view url, std::string_view suffix);

// The value of `name` in a request target's query (first occurrence),
// undecoded; empty for a name without '='.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);
// `path_and_query` ("/models/m:stream?alt=sse") after the URL's path, its
// query joined to the URL's own ("?alt=sse&k=v").
std::string append_to_url(std::string_view url, std::string_view path_and_query);

// The "host:port" a URL's requests dial: the scheme's port (80, 443) when
// none is given. Userinfo, path and query are left out.
std::string host_and_port(std::string_view url);

}  // namespace corvanth
