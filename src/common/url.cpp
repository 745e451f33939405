#include "common/url.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace corvanth {

namespace urls = boost::urls;

namespace {

// Where a URL's parts lie in the text as the caller wrote it. Boost.URL
// reads the text as curl reads it (as_curl_reads); every change that makes
// lies in front of the host, so places from the host on move by one shift.
struct Layout {
  std::size_t authority = 0;   // start of the authority (its userinfo when it has one)
  std::size_t host = 0;        // start of the host
  std::size_t path_end = 0;    // the '?', the '#' or the end
  std::size_t query_end = 0;   // the '#' or the end (path_end when no query)
  bool userinfo = false;
  bool query = false;
  urls::url_view view;         // of the text read
};

bool names_scheme(std::string_view text) {
  const std::size_t scheme = text.find("://");
  return scheme != std::string_view::npos && scheme < text.find_first_of("/?#");
}

// Whether curl reads the text as it is written: it names its scheme and its
// authority holds at most one '@'.
bool read_as_written(std::string_view text) {
  if (!names_scheme(text)) return false;
  const std::size_t authority = text.find("://") + 3;
  const std::string_view a = text.substr(authority, text.find_first_of("/?#", authority) - authority);
  return a.find('@') == a.rfind('@');
}

// `read` is filled with the text Boost.URL parses when it is not `text`
// itself; `view` reads one of the two.
std::optional<Layout> layout(std::string_view text, std::string& read) {
  if (!read_as_written(text)) read = as_curl_reads(text, "https");
  const std::string_view parsed_text = read.empty() ? text : std::string_view(read);
  const auto parsed = urls::parse_uri(parsed_text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // Boost 1.81 takes "h:80:x" as port 80 and the path ":x"; a path after an
  // authority starts with '/'.
  if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) return std::nullopt;
  const urls::url_view& v = *parsed;
  const auto at = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - parsed_text.data()); };
  const std::size_t shift = parsed_text.size() - text.size();
  if (at(v.encoded_host_and_port()) < shift) return std::nullopt;
  Layout l;
  l.authority = names_scheme(text) ? text.find("://") + 3 : 0;
  l.userinfo = v.has_userinfo();
  l.host = at(v.encoded_host_and_port()) - shift;
  l.path_end = at(v.encoded_path()) - shift + v.encoded_path().size();
  l.query = v.has_query();
  l.query_end = l.query ? l.path_end + 1 + v.encoded_query().size() : l.path_end;
  l.view = v;
  return l;
}

// Where a URL's path ends, and whether a query follows; for a text that is
// no URL, its end. The few URLs of a configuration are dialed again and
// again, so each thread keeps the last ones it read.
struct Ends {
  std::size_t path = 0;  // the '?', the '#' or the end
  bool query = false;
};

Ends ends(std::string_view url) {
  struct Seen {
    std::string url;
    Ends ends;
  };
  thread_local std::array<Seen, 4> seen;
  thread_local std::size_t next = 0;
  for (const Seen& s : seen) {
    if (s.url == url && !url.empty()) return s.ends;
  }
  std::string read;
  const std::optional<Layout> l = layout(url, read);
  const Ends found = l ? Ends{l->path_end, l->query} : Ends{url.size(), false};
  if (url.size() <= 4096) {
    seen[next] = Seen{std::string(url), found};
    next = (next + 1) % seen.size();
  }
  return found;
}

}  // namespace

std::string as_curl_reads(std::string_view text, std::string_view scheme) {
  std::string read;
  read.reserve(text.size() + 8);
  if (!names_scheme(text)) read.append(scheme).append("://");
  read.append(text);
  const std::size_t authority = read.find("://") + 3;
  const std::size_t authority_end = std::min(read.find_first_of("/?#", authority), read.size());
  const std::size_t last_at = read.rfind('@', authority_end - 1);
  if (last_at == std::string::npos || last_at <= authority) return read;
  // From the end back, so that the places still to encode do not move.
  for (std::size_t at = read.rfind('@', last_at - 1); at != std::string::npos && at >= authority;
       at = at == authority ? std::string::npos : read.rfind('@', at - 1)) {
    read.replace(at, 1, "%40");
  }
  return read;
}

std::string redacted_url(std::string_view url) {
  std::string read;
  const std::optional<Layout> l = layout(url, read);
  if (!l) {
    // Not a URL: where a secret would lie is not known. A text without '@'
    // and '?' has neither userinfo nor a query to hide; in any other, all
    // but the scheme is hidden.
    if (url.find_first_of("@?") == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, names_scheme(url) ? url.find("://") + 3 : 0)) + "***";
  }
  std::string out;
  out.reserve(url.size() + 8);
  out.append(url.substr(0, l->authority));
  if (l->userinfo) out.append("***");
  out.append(url.substr(l->host - (l->userinfo ? 1 : 0), l->path_end - l->host + (l->userinfo ? 1 : 0)));
  if (l->query) out.push_back('?');
  // An empty query is left alone: Boost 1.81 reads past it when a fragment
  // follows ("?#f"). (Its parse_query is not used: it measures the query
  // with strlen.)
  if (!l->view.encoded_query().empty()) {
    bool first = true;
    for (const urls::param_pct_view p : l->view.encoded_params()) {
      if (!first) out.push_back('&');
      first = false;
      out.append(p.key);
      if (p.has_value) out.append("=***");
    }
  }
  out.append(url.substr(l->query_end));
  return out;
}

std::string append_to_path(std::string_view url, std::string_view suffix) {
  const std::size_t path_end = ends(url).path;
  std::string out;
  out.reserve(url.size() + suffix.size());
  out.append(url.substr(0, path_end)).append(suffix).append(url.substr(path_end));
  return out;
}

std::string_view before_query(std::string_view url) { return url.substr(0, ends(url).path); }

std::string append_to_url(std::string_view url, std::string_view path_and_query) {
  const auto target = urls::parse_origin_form(path_and_query);
  if (!target || !target->has_query()) return append_to_path(url, path_and_query);
  const std::string_view path = target->encoded_path();
  const std::string_view added = target->encoded_query();
  const Ends e = ends(url);
  std::string out = append_to_path(url, path);
  const std::size_t at = e.path + path.size();  // the URL's own '?', or where one goes
  if (e.query) return out.insert(at + 1, added).insert(at + 1 + added.size(), 1, '&');
  return out.insert(at, added).insert(at, 1, '?');
}

std::string host_and_port(std::string_view url) {
  std::string read;
  const std::optional<Layout> l = layout(url, read);
  // Not a URL: nothing is dialed, and the text may hold a secret.
  if (!l) return redacted_url(url);
  std::string out(l->view.encoded_host());
  out.push_back(':');
  if (!l->view.port().empty()) return out.append(l->view.port());
  return out.append(l->view.scheme_id() == urls::scheme::http ? "80" : "443");
}

std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  const auto parsed = urls::parse_origin_form(target);
  if (!parsed || parsed->encoded_query().empty()) return std::nullopt;
  for (const urls::param_pct_view p : parsed->encoded_params()) {
    if (p.key == name) return p.has_value ? std::string_view(p.value) : std::string_view();
  }
  return std::nullopt;
}

std::optional<RedisAddress> parse_redis_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->scheme() != "redis" || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  if (parsed->has_query() || parsed->has_fragment()) return std::nullopt;
  RedisAddress a;
  a.host = parsed->host_address();
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned p = 0;
    for (char c : port) p = p * 10 + static_cast<unsigned>(c - '0');
    if (p == 0 || p > 65535) return std::nullopt;
    a.port = p;
  }
  if (parsed->has_userinfo()) {
    a.user = parsed->user();
    a.password = parsed->password();
  }
  std::string_view path = parsed->encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    if (path.size() > 5 || path.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    a.db = 0;
    for (char c : path) a.db = a.db * 10 + static_cast<unsigned>(c - '0');
  }
  return a;
}

}  // namespace corvanth
