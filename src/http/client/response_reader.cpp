#include "http/client/response_reader.hpp"

#include "common/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace corvanth::http::wire {

namespace {

// The bytes of a token (RFC 9110 5.6.2).
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
// How many bytes from `p` (of `n`) are letters, digits or '-', the bytes
// of nearly every field name, looked at 16 at a time; what follows is for
// the table.
std::size_t plain_name_bytes(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const auto within = [](__m128i x, char lo, char hi) {
    // Signed compares: bytes past 0x7f are negative, never within.
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i ok = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    ok = _mm_or_si128(ok, within(v, '0', '9'));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
    if (mask != 0xffffu) return i + static_cast<std::size_t>(std::countr_one(mask));
  }
#endif
  return i;
}

}  // namespace

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// ---- the response reader

namespace {

bool is_framing_name(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

}  // namespace

// What a head's Content-Length, Transfer-Encoding and Connection fields say.
// The body's framing must be beyond doubt: a message whose length two
// readers could read differently is never relayed (a request smuggled into
// the next answer on a kept connection).
const char* ResponseReader::Framing::take(std::string_view name, std::string_view value, bool odd_value) {
  framed_last = false;
  if (name.size() == 14 && iequals(name, "content-length")) {
    framed_last = true;
    std::uint64_t n = 0;
    if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), [&](char c) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
          return true;
        })) {
      return "the upstream sent an invalid Content-Length";
    }
    if (length) return "the upstream sent Content-Length twice";
    length = n;
  } else if (name.size() == 17 && iequals(name, "transfer-encoding")) {
    framed_last = true;
    if (transfer_encoding) return "the upstream's framing is unclear: Transfer-Encoding is sent twice";
    if (odd_value) return "the upstream's framing is unclear: Transfer-Encoding holds a CR or NUL";
    transfer_encoding = true;
    std::string_view last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
    chunked = iequals(trim_blanks(last, true), "chunked");
  } else if (name.size() == 10 && iequals(name, "connection")) {
    for (std::size_t p = 0; p <= value.size();) {
      std::size_t comma = value.find(',', p);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view token = trim_blanks(value.substr(p, comma - p), true);
      if (iequals(token, "close")) close = true;
      if (iequals(token, "keep-alive")) keep_alive_token = true;
      p = comma + 1;
    }
  }
  return nullptr;
}

std::size_t ResponseReader::unclear(const char* why, std::size_t end) {
  fail(Failure::WeirdReply, std::string("the upstream's framing is unclear: ") + why);
  return end;
}

void ResponseReader::fail(Failure failure, std::string detail) {
  state_ = State::Failed;
  // Whatever the head said, the connection holds nothing another answer
  // could follow.
  head_.keep_alive = false;
  failure_ = failure;
  detail_ = std::move(detail);
}

std::size_t ResponseReader::take(std::string_view data, std::string& body) {
  std::size_t used = 0;
  if (state_ == State::Head) {
    used = take_head(data);
    received_ += used;
    if (state_ != State::Body) return used;
  }
  if (state_ == State::Body) {
    const std::size_t n = take_body(data.substr(used), body);
    received_ += n;
    used += n;
  }
  return used;
}

std::size_t ResponseReader::take_head(std::string_view data) {
  // The head ends at its first empty line (CRLF, or a bare LF).
  std::size_t end = std::string_view::npos;
  for (std::size_t at = 0;;) {
    const std::size_t nl = data.find('\n', at);
    if (nl == std::string_view::npos) break;
    if (at > 0 && (nl == at || (nl == at + 1 && data[at] == '\r'))) {
      end = nl + 1;
      break;
    }
    at = nl + 1;
  }
  if (end != std::string_view::npos && end > kMaxHead) {
    fail(Failure::WeirdReply, "the response head is longer than 100 KiB");
    return 0;
  }
  if (end == std::string_view::npos) {
    partial_head_ = !data.empty();
    if (data.size() > kMaxHead) fail(Failure::WeirdReply, "the response head is longer than 100 KiB");
    return 0;
  }
  head_ = Head{};
  head_.text.assign(data.substr(0, end));
  const std::string_view text = head_.text;
  std::size_t line_end = text.find('\n');
  const std::string_view status_line = trim_blanks(text.substr(0, line_end), true);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || (status_line[7] != '0' && status_line[7] != '1') ||
      status_line[8] != ' ' || !std::all_of(status_line.begin() + 9, status_line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    fail(Failure::WeirdReply, "the upstream's answer does not start with an HTTP/1.x status line");
    return end;
  }
  const bool http10 = status_line[7] == '0';
  head_.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  if (head_.status < 100 || head_.status > 599) {
    fail(Failure::WeirdReply, "the upstream's status " + std::string(status_line.substr(9, 3)) + " is not one of 100-599");
    return end;
  }
  head_.headers.reserve(16);
  // A NUL is looked for in each value only when the head holds one.
  const bool nul = std::memchr(text.data(), '\0', text.size()) != nullptr;
  Framing framing;
  bool framing_before = false;  // the field before was Content-Length or Transfer-Encoding
  for (std::size_t at = line_end + 1; at < text.size();) {
    line_end = text.find('\n', at);
    // Views without substr's range check: the bounds are known (it costs a
    // call per field otherwise).
    std::string_view line(text.data() + at, line_end - at);
    at = line_end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // An old-style continuation of the field before is left out, and so
    // is a line that is not a field; neither may touch the framing.
    if (line.front() == ' ' || line.front() == '\t') {
      if (framing_before) return unclear("a Content-Length or Transfer-Encoding line is folded", end);
      continue;
    }
    framing_before = false;
    // The name: token bytes up to the colon. A field whose name is not a
    // token is never passed on.
    std::size_t colon = plain_name_bytes(line.data(), line.size());
    while (colon < line.size() && kTokenBytes[static_cast<unsigned char>(line[colon])]) ++colon;
    if (colon == 0 || colon == line.size() || line[colon] != ':') {
      if (is_framing_name(line.substr(0, colon))) {
        return unclear("a Content-Length or Transfer-Encoding name is not followed by its colon", end);
      }
      continue;
    }
    const std::string_view name(line.data(), colon);
    const std::string_view value = trim_blanks(std::string_view(line.data() + colon + 1, line.size() - colon - 1), true);
    // CR or NUL inside a value would end the line early wherever it is
    // written again: such a field is never passed on.
    const bool odd_value = std::memchr(value.data(), '\r', value.size()) != nullptr ||
                           (nul && std::memchr(value.data(), '\0', value.size()) != nullptr);
    // Only three names matter here; most fields are passed over by length.
    if ((name.size() == 14 || name.size() == 17 || name.size() == 10) && (name[0] | 0x20) == (name.size() == 17 ? 't' : 'c')) {
      if (const char* why = framing.take(name, value, odd_value)) {
        fail(Failure::WeirdReply, why);
        return end;
      }
      framing_before = framing.framed_last;
    }
    if (!odd_value) head_.headers.push_back(FieldView{name, value});
  }
  if (framing.transfer_encoding && framing.length) return unclear("both Transfer-Encoding and Content-Length are sent", end);
  // These answers have no body; one that says it has would leave its bytes
  // on the connection, read as the start of the next answer.
  if (head_.status == 204 && (framing.transfer_encoding || framing.length.value_or(0) != 0)) {
    fail(Failure::WeirdReply, "the upstream's 204 answer declares a body");
    return end;
  }
  if ((head_.status == 304 || head_.status < 200) && framing.transfer_encoding) {
    fail(Failure::WeirdReply, "the upstream's " + std::to_string(head_.status) + " answer declares a body");
    return end;
  }
  const bool close = framing.close;
  const bool keep_alive_token = framing.keep_alive_token;
  const bool transfer_encoding = framing.transfer_encoding;
  const bool chunked = framing.chunked;
  const std::optional<std::uint64_t> length = framing.length;
  head_.keep_alive = !close && (!http10 || keep_alive_token);
  const int s = head_.status;
  if (no_body_ || s < 200 || s == 204 || s == 304) {
    head_.framing = Head::Framing::None;
  } else if (transfer_encoding) {
    head_.framing = chunked ? Head::Framing::Chunked : Head::Framing::Close;
  } else if (length) {
    head_.framing = *length == 0 ? Head::Framing::None : Head::Framing::Length;
    head_.length = *length;
    remaining_ = *length;
  } else {
    head_.framing = Head::Framing::Close;
  }
  if (head_.framing == Head::Framing::Close) head_.keep_alive = false;
  state_ = head_.framing == Head::Framing::None ? State::Done : State::Body;
  return end;
}

std::size_t ResponseReader::take_body(std::string_view data, std::string& body) {
  switch (head_.framing) {
    case Head::Framing::None:
      state_ = State::Done;
      return 0;
    case Head::Framing::Close:
      body.append(data);
      return data.size();
    case Head::Framing::Length: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
      body.append(data.substr(0, n));
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::Done;
      return n;
    }
    case Head::Framing::Chunked: break;
  }
  std::size_t p = 0;
  while (p < data.size() && state_ == State::Body) {
    const std::string_view rest = data.substr(p);
    switch (chunk_) {
      case Chunk::Size: {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos || nl > 4096) {
          if (rest.size() > 4096) fail(Failure::Receive, "a chunk's size line is too long");
          return p;
        }
        const std::string_view line = rest.substr(0, nl);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        while (digits < line.size() && hex_value(line[digits]) >= 0) {
          size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
          ++digits;
        }
        const std::string_view after = trim_blanks(line.substr(digits), true);
        if (digits == 0 || digits > 15 || (!after.empty() && after.front() != ';')) {
          fail(Failure::Receive, "Malformed encoding found in chunked-encoding");
          return p;
        }
        p += nl + 1;
        if (size == 0) {
          chunk_ = Chunk::Trailer;
        } else {
          chunk_ = Chunk::Data;
          remaining_ = size;
        }
        break;
      }
      case Chunk::Data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        body.append(rest.substr(0, n));
        remaining_ -= n;
        p += n;
        if (remaining_ == 0) chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd:
        if (rest.front() == '\n') {
          p += 1;
        } else if (rest.front() == '\r') {
          if (rest.size() < 2) return p;
          if (rest[1] != '\n') {
            fail(Failure::Receive, "Malformed encoding found in chunked-encoding");
            return p;
          }
          p += 2;
        } else {
          fail(Failure::Receive, "Malformed encoding found in chunked-encoding");
          return p;
        }
        chunk_ = Chunk::Size;
        break;
      case Chunk::Trailer: {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos || nl > kMaxHead) {
          if (rest.size() > kMaxHead) fail(Failure::Receive, "the trailer is too long");
          return p;
        }
        const bool empty = nl == 0 || (nl == 1 && rest.front() == '\r');
        p += nl + 1;
        if (empty) state_ = State::Done;
        break;
      }
    }
  }
  return p;
}

void ResponseReader::closed() {
  switch (state_) {
    case State::Head:
      if (received_ == 0 && !partial_head_) {
        fail(Failure::NothingReturned, "the upstream closed the connection without an answer");
      } else {
        fail(Failure::WeirdReply, "the upstream closed the connection in the middle of the response head");
      }
      return;
    case State::Body:
      if (head_.framing == Head::Framing::Close) {
        state_ = State::Done;
      } else if (head_.framing == Head::Framing::Length) {
        fail(Failure::PartialFile, "end of response with " + std::to_string(remaining_) + " bytes missing");
      } else {
        fail(Failure::PartialFile, "transfer closed with outstanding read data remaining");
      }
      return;
    case State::Done:
    case State::Failed: return;
  }
}

}  // namespace corvanth::http::wire
