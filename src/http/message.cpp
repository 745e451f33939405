/*
 * Helpers behind the request and response types: folding header names to lower case, looking
 * fields up, splitting a request target, telling listeners that a client left, and building status
 * text. Header lookup on requests and responses goes through find_header, which tries the named
 * entries and turns to for_each_field_line only when a group entry is present. Lookups and path()
 * return views into the strings they searched, so a result holds only while those strings stay
 * alive and unchanged. Departure keeps its listeners without a lock and relies on being used from
 * one thread.
 */
#include "http/message.hpp"

#include <algorithm>

#include <cstdint>
#include <cstring>

#include <array>

#include <fmt/format.h>

namespace corvanth::http {


void lower_name(std::string& name) {
  // Eight bytes at a time: a byte gets 0x20 added where it is 'A'..'Z'.
  std::size_t i = 0;
  // The bound i + 8 <= size keeps each load and store inside the string; names shorter than eight
  // bytes go straight to the tail loop.
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t w;
    // memcpy avoids alignment and aliasing trouble. Byte order does not matter, since each byte is
    // handled on its own.
    std::memcpy(&w, name.data() + i, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    // Clearing the high bits first keeps the sums below from carrying into the next byte: the
    // largest are 0x7f + 0x3f = 0xbe and 0x7f + 0x25 = 0xa4.
    const std::uint64_t low = w & (0x7f * kOnes);
    const std::uint64_t at_least_a = low + (0x80 - 'A') * kOnes;  // high bit: >= 'A'
    const std::uint64_t past_z = low + (0x7f - 'Z') * kOnes;      // high bit: > 'Z'
    // For 'G' (0x47) the sums are 0x86 and 0x6c, so its high bit survives; for '[' (0x5b) the
    // second sum is 0x80, which rules it out. ~w drops bytes that were 0x80 or more to begin with,
    // so non-ASCII text is unchanged.
    const std::uint64_t upper = at_least_a & ~past_z & ~w & (0x80 * kOnes);
    // 0x80 >> 2 is 0x20, the bit that separates the cases: 0x47 becomes 0x67, 'g'.
    w |= upper >> 2;
    std::memcpy(name.data() + i, &w, 8);
  }
  for (; i < name.size(); ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] | 0x20);
  }
}

void Departure::leave() {
  if (gone_) return;
  // Set before any callback runs, so a listener that calls leave() again returns at once and sees
  // gone() as true.
  gone_ = true;
  // The callbacks run from a local list, so one that calls on_leave or forget changes listeners_
  // without disturbing this loop.
  auto listeners = std::move(listeners_);
  listeners_.clear();
  for (auto& [id, f] : listeners) f();
}

// Ids count up from 1, so 0 is free to mean no listener. gone_ is not looked at here: a listener
// added after leave() is stored but not run, so check gone() first.
std::uint64_t Departure::on_leave(std::function<void()> f) {
  listeners_.emplace_back(++next_, std::move(f));
  return next_;
}

// An id that is unknown or already taken back is ignored.
void Departure::forget(std::uint64_t id) {
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

void for_each_field_line(std::string_view lines, const std::function<void(std::string_view, std::string_view)>& f) {
  while (!lines.empty()) {
    std::size_t end = lines.find("\r\n");
    // The last line may lack its line break.
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(0, end);
    // min stops the skip at the end of the text: in "a: 1\r\nb: 2" the first step removes 6
    // characters, the second 4 rather than 6.
    lines.remove_prefix(std::min(lines.size(), end + 2));
    const std::size_t colon = line.find(": ");
    // The split is at the first ": ", so a value may contain another one. A line without it is
    // skipped.
    if (colon != std::string_view::npos) f(line.substr(0, colon), line.substr(colon + 2));
  }
}

namespace {
// The value of `name` among the fields of the groups in `headers`.
[[gnu::noinline]] std::optional<std::string_view> find_in_groups(const std::vector<Header>& headers,
                                                                 std::string_view name) {
  std::optional<std::string_view> found;
  for (const Header& h : headers) {
    if (!h.name.empty()) continue;
    for_each_field_line(h.value, [&](std::string_view n, std::string_view v) {
      // The walk cannot be stopped from inside the callback, so !found keeps the first match when
      // a name repeats.
      if (!found && iequals(n, name)) found = v;
    });
    if (found) break;
  }
  return found;
}
}  // namespace

// A named entry wins over a field inside a group, even if the group comes earlier. The groups are
// parsed only after the whole list has failed to match.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  bool groups = false;
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
    groups |= h.name.empty();
  }
  if (groups) return find_in_groups(headers, name);
  return std::nullopt;
}

std::optional<std::string_view> find_header(const std::vector<FieldView>& headers, std::string_view name) {
  for (const FieldView& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

// Only the first match changes, and it keeps the spelling of the name it already had.
void Response::set_header(std::string name, std::string value) {
  for (Header& h : headers) {
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back(Header{std::move(name), std::move(value)});
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

std::string status_text(int status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    // Returns here, so the line after the switch always has a reason to print: 404 gives "404 Not
    // Found", 299 gives "299 <unknown status code>".
    default: return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, reason);
}

}  // namespace corvanth::http
