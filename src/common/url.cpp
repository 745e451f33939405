#include "common/url.hpp"

namespace corvanth {
namespace {

struct Parts {
  std::size_t authority = 0;  // where the authority starts (after "//")
  std::size_t authority_end = 0;
  std::size_t query = std::string_view::npos;     // the '?'
  std::size_t fragment = std::string_view::npos;  // the '#'
};

Parts split(std::string_view url) {
  Parts p;
  const std::size_t scheme = url.find("://");
  const std::size_t first_delim = url.find_first_of("/?#");
  if (scheme != std::string_view::npos && scheme < first_delim) p.authority = scheme + 3;
  p.authority_end = url.find_first_of("/?#", p.authority);
  if (p.authority_end == std::string_view::npos) p.authority_end = url.size();
  p.fragment = url.find('#', p.authority_end);
  p.query = url.find('?', p.authority_end);
  if (p.query != std::string_view::npos && p.fragment != std::string_view::npos && p.query > p.fragment) {
    p.query = std::string_view::npos;
  }
  return p;
}

}  // namespace

std::string redacted_url(std::string_view url) {
  const Parts p = split(url);
  std::string out;
  out.reserve(url.size() + 8);
  out.append(url.substr(0, p.authority));
  std::string_view authority = url.substr(p.authority, p.authority_end - p.authority);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.append("***");
    authority.remove_prefix(at);
  }
  out.append(authority);
  if (p.query == std::string_view::npos) {
    out.append(url.substr(p.authority_end));
    return out;
  }
  out.append(url.substr(p.authority_end, p.query + 1 - p.authority_end));
  const std::size_t query_end = p.fragment == std::string_view::npos ? url.size() : p.fragment;
  std::string_view query = url.substr(p.query + 1, query_end - p.query - 1);
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.append(pair);
    } else {
      out.append(pair.substr(0, eq + 1)).append("***");
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(url.substr(query_end));
  return out;
}

std::string append_to_path(std::string_view url, std::string_view suffix) {
  const Parts p = split(url);
  std::size_t path_end = p.query != std::string_view::npos ? p.query : p.fragment;
  if (path_end == std::string_view::npos) path_end = url.size();
  std::string out;
  out.reserve(url.size() + suffix.size());
  out.append(url.substr(0, path_end)).append(suffix).append(url.substr(path_end));
  return out;
}

std::string append_to_url(std::string_view url, std::string_view path_and_query) {
  const std::size_t q = path_and_query.find('?');
  std::string out = append_to_path(url, path_and_query.substr(0, q));
  if (q == std::string_view::npos) return out;
  const std::string_view query = path_and_query.substr(q + 1);
  const Parts p = split(out);
  if (p.query == std::string_view::npos) {
    const std::size_t at = p.fragment == std::string_view::npos ? out.size() : p.fragment;
    std::string added("?");
    added.append(query);
    out.insert(at, added);
  } else {
    std::string added(query);
    added.push_back('&');
    out.insert(p.query + 1, added);
  }
  return out;
}

std::string host_and_port(std::string_view url) {
  const Parts p = split(url);
  std::string_view authority = url.substr(p.authority, p.authority_end - p.authority);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (has_port && colon + 1 < authority.size()) return std::string(authority);
  if (has_port) authority.remove_suffix(1);
  std::string_view scheme = p.authority >= 3 ? url.substr(0, p.authority - 3) : std::string_view("https");
  const bool plain = scheme.size() == 4 && (scheme[0] | 0x20) == 'h' && (scheme[1] | 0x20) == 't' &&
                     (scheme[2] | 0x20) == 't' && (scheme[3] | 0x20) == 'p';
  return std::string(authority) + (plain ? ":80" : ":443");
}

std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace corvanth
