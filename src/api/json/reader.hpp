// api/json/reader.hpp: the JSON tokenizer the readers of this folder share
// (not for other folders): one pass over the text, in document order, with
// the path of the member being read for messages. The first failure met
// decides the outcome: a break in the grammar is a syntax failure, a
// well-formed value that does not fit the model a data failure. Text after
// the first complete value is not examined. The chat schema (chat_read.cpp)
// and the stream-event and usage readers (stream_read.cpp) derive from it.
#pragma once
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "api/json/text.hpp"
#include "api/json/read.hpp"
#include "common/quoted.hpp"
#include "common/text.hpp"


namespace corvanth::api::reading {

inline constexpr int kMaxDepth = 128;

struct Failure {
  ReadError::Kind kind;
  std::string message;
  const char* at;
};

// Index of the first '"', '\\' or control byte in [p, p+n), or n; `high` is
// set when a byte >= 0x80 occurs before it.
inline std::size_t scan_string(const char* p, std::size_t n, bool& high) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      const auto stop = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      // Only the bytes before the stop count for `high`.
      const int before = _mm_movemask_epi8(x) & static_cast<int>((1u << stop) - 1);
      high = high || before != 0 || _mm_movemask_epi8(seen) != 0;
      return i + stop;
    }
    seen = _mm_or_si128(seen, x);
  }
  high = high || _mm_movemask_epi8(seen) != 0;
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    if (c >= 0x80) high = true;
  }
  return n;
}

inline char* write_utf8(char* d, char32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xc0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xe0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *d++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *d++ = static_cast<char>(0xf0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *d++ = static_cast<char>(0x80 | (cp & 0x3f));
  }
  return d;
}

// What a one-character escape stands for, or 0 ('u' and invalid ones).
inline constexpr auto kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

#if defined(__x86_64__)
// For each set of dropped positions among eight bytes: the shuffle that keeps
// the others, in order.
inline constexpr auto kSqueeze = [] {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned o = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (!(m & (1u << i))) t[m][o++] = static_cast<std::uint8_t>(i);
    }
    while (o < 16) t[m][o++] = 0x80;
  }
  return t;
}();
#endif

struct Number {
  enum Kind { U, I, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case U: return fmt::format("integer `{}`", u);
      case I: return fmt::format("integer `{}`", i);
      case F: {
        std::string s = "floating point `";
        detail::append_f64(s, f);  // always finite: overflow fails while reading
        return s + "`";
      }
    }
    return {};
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view in)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), decoded_(decode_scratch()) {}
  ~JsonReader() {
    // The thread keeps its scratch for the next reader, unless a long text
    // grew it.
    if (decoded_.capacity() > 64 * 1024) std::string().swap(decoded_);
  }
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Reads another text, keeping the buffers grown so far.
  void reset(std::string_view in) {
    begin_ = p_ = in.data();
    end_ = in.data() + in.size();
    key_end_ = nullptr;
    depth_ = 0;
    path_.clear();
  }

  // ---- failures

  [[noreturn]] void syntax(const char* at, std::string_view message) {
    throw Failure{ReadError::Kind::Syntax, std::string(message), at};
  }
  [[noreturn]] void data(const char* at, std::string message) {
    throw Failure{ReadError::Kind::Data, std::move(message), at};
  }
  [[noreturn]] void invalid_type(const std::string& found, std::string_view expected) {
    data(p_, fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // Reads (or, for containers, only looks at) the value here and fails with
  // "invalid type: <what it is>, expected <expected>".
  [[noreturn]] void wrong_type(std::string_view expected) {
    const char c = peek();
    switch (c) {
      case '[': ++p_; invalid_type("sequence", expected);
      case '{': ++p_; invalid_type("map", expected);
      case '"': {
        std::string s;
        read_string(s);
        invalid_type("string " + quoted_form(s), expected);
      }
      case 't': case 'f': {
        bool b = read_bool();
        invalid_type(fmt::format("boolean `{}`", b), expected);
      }
      case 'n': read_null(); invalid_type("null", expected);
      default: {
        Number n = read_number();
        invalid_type(n.unexpected(), expected);
      }
    }
  }

  std::string path() const {
    std::string out;
    for (const Segment& s : path_) {
      if (s.key.data() == nullptr) {
        fmt::format_to(std::back_inserter(out), "[{}]", s.index);
      } else {
        if (!out.empty()) out.push_back('.');
        out.append(s.key);
      }
    }
    return out;
  }

  void position(const char* at, std::size_t& line, std::size_t& column) const {
    line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    column = static_cast<std::size_t>(at - line_start);
  }

  // ---- lexical

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  char peek() {
    skip_ws();
    if (p_ >= end_) syntax(p_, "EOF while parsing a value");
    return *p_;
  }

  void enter() {
    if (++depth_ > kMaxDepth) syntax(p_ + 1, "recursion limit exceeded");
  }
  void leave() { --depth_; }

  void validate_utf8(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
      while (n - i >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
        i += 16;
      }
      if (i >= n) break;
#endif
      if (static_cast<unsigned char>(p[i]) < 0x80) {
        ++i;
        continue;
      }
      char32_t cp;
      const std::size_t len = utf8_sequence(std::string_view(p + i, n - i), cp);
      if (len == 0) syntax(p + i + 1, "invalid unicode code point");
      i += len;
    }
  }

  // Room for a decoded string in `out`: a block of sixteen input bytes may
  // start writing at any d up to `limit` (at most 32 bytes, with stores that
  // may run into room still free). Grows by doubling.
  struct Room {
    std::string& out;
    char* d;
    char* limit;
    void grow() {
      const std::size_t used = static_cast<std::size_t>(d - out.data());
      out.resize(out.size() * 2);
      d = out.data() + used;
      limit = out.data() + out.size() - 32;
    }
  };

  // At '"'. Decodes the string into `decoded_` and appends it to `out` (one
  // allocation of the exact size, where growing `out` itself would allocate,
  // zero and copy at every doubling). Plain bytes (and, on the SSSE3 path,
  // one-character escapes) go sixteen at a time; the byte that stops a block
  // goes the long way below. Each run between the long-way bytes ends on an
  // ASCII byte, so it is checked as UTF-8 on its own.
  void read_string(std::string& out) {
    ++p_;
    // Room for every string of a small document at once (the scratch is
    // reused from string to string); a longer text grows it as it goes.
    if (decoded_.size() < 64) {
      decoded_.resize(std::clamp<std::size_t>(static_cast<std::size_t>(end_ - p_) + 32, 64, 16384));
    }
    Room r{decoded_, decoded_.data(), decoded_.data() + decoded_.size() - 32};
    const char* run = p_;
    bool high = false;
    for (;;) {
#if defined(__x86_64__)
      if (detail::g_ssse3_strings) {
        copy_blocks_ssse3(r, high);
      } else
#endif
      {
        copy_blocks_sse2(r, high);
      }
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (r.d > r.limit) r.grow();
        high = high || c >= 0x80;
        *r.d++ = *p_++;
      }
      if (high) validate_utf8(run, static_cast<std::size_t>(p_ - run));
      if (p_ >= end_) syntax(p_, "EOF while parsing a string");
      const char c = *p_++;
      if (c == '"') {
        out.append(decoded_.data(), static_cast<std::size_t>(r.d - decoded_.data()));
        return;
      }
      if (c != '\\') syntax(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (r.d > r.limit) r.grow();
      // The one-character escapes through a table; \u the long way.
      const char simple = p_ < end_ ? kSimpleEscape[static_cast<unsigned char>(*p_)] : 0;
      if (simple != 0) {
        *r.d++ = simple;
        ++p_;
      } else {
        r.d = decode_escape(r.d);
      }
      run = p_;
      high = false;
    }
  }

  // Plain bytes sixteen at a time, up to the first quotation mark, backslash
  // or control character, or until fewer than sixteen bytes are left. `high`
  // is set when a byte >= 0x80 was copied.
  void copy_blocks_sse2(Room& r, bool& high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1f);
    while (end_ - p_ >= 16) {
      if (r.d > r.limit) r.grow();
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r.d), x);
      const int hm = _mm_movemask_epi8(x);
      const int mask = _mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max)));
      if (mask == 0) {
        high = high || hm != 0;
        p_ += 16;
        r.d += 16;
        continue;
      }
      const auto idx = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      high = high || (hm & static_cast<int>((1u << idx) - 1)) != 0;
      p_ += idx;
      r.d += idx;
      return;
    }
#else
    (void)r, (void)high;
#endif
  }

#if defined(__x86_64__)
  // The same, and one-character escapes too, without a branch per escape: in
  // each block the escaped characters are found from the runs of
  // backslashes, the one-character escapes decoded in place and their
  // backslashes squeezed out with a shuffle, eight bytes at a time. A block
  // is taken up to the first byte that needs more (the closing quote, a
  // control character, a \u or invalid escape, an escape cut by the block's
  // end).
  __attribute__((target("ssse3,popcnt"))) void copy_blocks_ssse3(Room& r, bool& high) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1f);
    const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    char* d = r.d;
    char* limit = r.limit;
    auto grow = [&] {
      r.d = d;
      r.grow();
      d = r.d;
      limit = r.limit;
    };
    while (end_ - p_ >= 16) {
      if (d > limit) grow();
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const unsigned hm = static_cast<unsigned>(_mm_movemask_epi8(x));
      const unsigned bs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)));
      const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)));
      const unsigned ctl = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max)));
      if ((bs | q | ctl) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
        high = high || hm != 0;
        p_ += 16;
        d += 16;
        continue;
      }
      // Escaped positions (the block starts outside an escape): each
      // backslash not itself escaped escapes the byte after it. Bit 16:
      // the block ends inside an escape.
      constexpr std::uint32_t kOdd = 0xaaaaaaaa;
      const std::uint32_t code = (((bs << 1) | kOdd) - bs) ^ kOdd;
      const std::uint32_t escaped = (code ^ bs) & 0x1ffff;
      // The escaped bytes as a byte mask, and which of them are decoded
      // here: " \ / b f n r t.
      const __m128i emask = _mm_cmpeq_epi8(
          _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(escaped & 0xffff)), spread), bits),
          bits);
      const __m128i is_b = _mm_cmpeq_epi8(x, _mm_set1_epi8('b'));
      const __m128i is_f = _mm_cmpeq_epi8(x, _mm_set1_epi8('f'));
      const __m128i is_n = _mm_cmpeq_epi8(x, _mm_set1_epi8('n'));
      const __m128i is_r = _mm_cmpeq_epi8(x, _mm_set1_epi8('r'));
      const __m128i is_t = _mm_cmpeq_epi8(x, _mm_set1_epi8('t'));
      const __m128i letter = _mm_or_si128(_mm_or_si128(_mm_or_si128(is_b, is_f), _mm_or_si128(is_n, is_r)), is_t);
      const __m128i simple = _mm_or_si128(
          letter, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(x, _mm_set1_epi8('/'))));
      const std::uint32_t bad = escaped & ~static_cast<std::uint32_t>(_mm_movemask_epi8(simple));
      const std::uint32_t stops = (q & ~escaped) | ctl | (bad >> 1) | ((escaped >> 1) & 0x8000);
      const __m128i controls = _mm_or_si128(
          _mm_or_si128(_mm_and_si128(is_b, _mm_set1_epi8('\b')), _mm_and_si128(is_f, _mm_set1_epi8('\f'))),
          _mm_or_si128(_mm_or_si128(_mm_and_si128(is_n, _mm_set1_epi8('\n')), _mm_and_si128(is_r, _mm_set1_epi8('\r'))),
                       _mm_and_si128(is_t, _mm_set1_epi8('\t'))));
      const __m128i decode = _mm_and_si128(emask, letter);
      const __m128i value = _mm_or_si128(_mm_andnot_si128(decode, x), _mm_and_si128(decode, controls));
      // Squeeze out the backslashes that start an escape.
      const std::uint32_t drop = escaped >> 1;
      const unsigned d0 = drop & 0xff;
      const unsigned d1 = (drop >> 8) & 0xff;
      const __m128i lo = _mm_shuffle_epi8(value, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSqueeze[d0].data())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), lo);
      const __m128i hi = _mm_shuffle_epi8(_mm_srli_si128(value, 8),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSqueeze[d1].data())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8 - __builtin_popcount(d0)), hi);
      // A whole block advances by a constant, so the next load need not
      // wait for this block's arithmetic.
      if (stops == 0) {
        high = high || hm != 0;
        d += 16 - __builtin_popcount(drop);
        p_ += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(stops));
      const std::uint32_t keep = (1u << k) - 1;
      high = high || (hm & keep) != 0;
      d += k - static_cast<unsigned>(__builtin_popcount(drop & keep));
      p_ += k;
      break;
    }
    r.d = d;
  }
#endif

  // At '"': a string that is returned as a view into the input when it has no
  // escapes, else decoded into `scratch`.
  std::string_view read_key(std::string& scratch) {
    const char* start = p_ + 1;
    bool high = false;
    const std::size_t n = scan_string(start, static_cast<std::size_t>(end_ - start), high);
    if (start + n < end_ && start[n] == '"') {
      if (high) validate_utf8(start, n);
      p_ = start + n + 1;
      return std::string_view(start, n);
    }
    scratch.clear();
    read_string(scratch);
    return scratch;
  }

  std::uint32_t read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= end_) syntax(p_, "EOF while parsing a string");
      const int d = hex_value(*p_++);
      if (d < 0) syntax(p_, "invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  void read_escape(std::string& out) {
    char buf[4];
    const char* stop = decode_escape(buf);
    out.append(buf, static_cast<std::size_t>(stop - buf));
  }

  // After a backslash: decodes one escape into d (at most 4 bytes).
  char* decode_escape(char* d) {
    if (p_ >= end_) syntax(p_, "EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"': *d = '"'; return d + 1;
      case '\\': *d = '\\'; return d + 1;
      case '/': *d = '/'; return d + 1;
      case 'b': *d = '\b'; return d + 1;
      case 'f': *d = '\f'; return d + 1;
      case 'n': *d = '\n'; return d + 1;
      case 'r': *d = '\r'; return d + 1;
      case 't': *d = '\t'; return d + 1;
      case 'u': break;
      default: syntax(p_, "invalid escape");
    }
    std::uint32_t cp = read_hex4();
    if (cp >= 0xdc00 && cp <= 0xdfff) syntax(p_, "lone leading surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        if (p_ >= end_ || (p_[0] == '\\' && end_ - p_ < 2)) syntax(end_, "EOF while parsing a string");
        syntax(p_, "unexpected end of hex escape");
      }
      p_ += 2;
      const std::uint32_t low = read_hex4();
      if (low < 0xdc00 || low > 0xdfff) syntax(p_, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    return write_utf8(d, static_cast<char32_t>(cp));
  }

  void expect_ident(std::string_view rest) {
    for (char want : rest) {
      if (p_ >= end_) syntax(p_, "EOF while parsing a value");
      if (*p_++ != want) syntax(p_, "expected ident");
    }
  }
  bool read_bool() {
    if (*p_ == 't') {
      ++p_;
      expect_ident("rue");
      return true;
    }
    ++p_;
    expect_ident("alse");
    return false;
  }
  void read_null() {
    ++p_;
    expect_ident("ull");
  }

  Number read_number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ >= end_) syntax(p_, "EOF while parsing a value");
    }
    if (*p_ < '0' || *p_ > '9') syntax(p_ + 1, negative ? "invalid number" : "expected value");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') syntax(p_ + 1, "invalid number");
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++p_;
      }
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ >= end_) syntax(p_, "EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') syntax(p_ + 1, "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) syntax(p_, "EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') syntax(p_ + 1, "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    Number n;
    if (!is_float && !overflow) {
      if (!negative) {
        n.kind = Number::U;
        n.u = mag;
        return n;
      }
      if (mag != 0 && mag <= std::uint64_t{1} << 63) {
        n.kind = Number::I;
        n.i = static_cast<std::int64_t>(0 - mag);
        return n;
      }
    }
    n.kind = Number::F;
    auto r = std::from_chars(start, p_, n.f);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error; underflow reads as zero.
      const std::string text(start, p_);
      errno = 0;
      n.f = std::strtod(text.c_str(), nullptr);
      if (std::isinf(n.f)) syntax(p_, "number out of range");
    }
    return n;
  }

  // ---- structure

  // Calls on_member(key) for each member of the object at p_ (which must be
  // '{'), with p_ at the member's value; `key` is valid until the value is read.
  template <class F>
  void members(F&& on_member) {
    enter();
    ++p_;
    skip_ws();
    if (p_ >= end_) syntax(p_, "EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      leave();
      return;
    }
    for (;;) {
      if (*p_ != '"') syntax(p_ + 1, "key must be a string");
      std::string_view key = read_key(key_scratch_);
      key_end_ = p_;
      skip_ws();
      if (p_ >= end_) syntax(p_, "EOF while parsing an object");
      if (*p_ != ':') syntax(p_ + 1, "expected `:`");
      ++p_;
      skip_ws();
      on_member(key);
      skip_ws();
      if (p_ >= end_) syntax(p_, "EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') syntax(p_ + 1, "expected `,` or `}`");
      ++p_;
      skip_ws();
      if (p_ >= end_) syntax(p_, "EOF while parsing a value");
      if (*p_ == '}') syntax(p_ + 1, "trailing comma");
    }
    leave();
  }

  // Calls on_element(index) for each element of the array at p_ ('[').
  template <class F>
  void elements(F&& on_element) {
    enter();
    ++p_;
    skip_ws();
    if (p_ >= end_) syntax(p_, "EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      leave();
      return;
    }
    for (std::size_t i = 0;; ++i) {
      on_element(i);
      skip_ws();
      if (p_ >= end_) syntax(p_, "EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        break;
      }
      if (*p_ != ',') syntax(p_ + 1, "expected `,` or `]`");
      ++p_;
      skip_ws();
      if (p_ >= end_) syntax(p_, "EOF while parsing a value");
      if (*p_ == ']') syntax(p_ + 1, "trailing comma");
    }
    leave();
  }

  void skip_value() {
    switch (peek()) {
      case '{': members([&](std::string_view) { skip_value(); }); return;
      case '[': elements([&](std::size_t) { skip_value(); }); return;
      case '"': {
        ++p_;
        for (;;) {
          bool high = false;
          const std::size_t n = scan_string(p_, static_cast<std::size_t>(end_ - p_), high);
          if (high) validate_utf8(p_, n);
          p_ += n;
          if (p_ >= end_) syntax(p_, "EOF while parsing a string");
          const char c = *p_++;
          if (c == '"') return;
          if (c != '\\') syntax(p_, "control character (\\u0000-\\u001F) found while parsing a string");
          escape_scratch_.clear();
          read_escape(escape_scratch_);
        }
      }
      case 't': case 'f': read_bool(); return;
      case 'n': read_null(); return;
      default: read_number(); return;
    }
  }

  JsonValue read_value() {
    switch (peek()) {
      case '{': {
        JsonObject obj;
        members([&](std::string_view key) {
          JsonMember m{std::string(key), {}};
          m.value = read_value();
          obj.push_back(std::move(m));
        });
        return JsonValue::object(std::move(obj));
      }
      case '[': {
        JsonArray arr;
        elements([&](std::size_t) { arr.push_back(read_value()); });
        return JsonValue(std::move(arr));
      }
      case '"': {
        std::string s;
        read_string(s);
        return JsonValue(std::move(s));
      }
      case 't': case 'f': return JsonValue(read_bool());
      case 'n': read_null(); return JsonValue(nullptr);
      default: {
        Number n = read_number();
        switch (n.kind) {
          case Number::U: return JsonValue(n.u);
          case Number::I: return JsonValue(n.i);
          case Number::F: return JsonValue(n.f);
        }
        return JsonValue();
      }
    }
  }

  // A whole document: one value and only white space after it.
  JsonValue read_document() {
    JsonValue v = read_value();
    skip_ws();
    if (p_ != end_) syntax(p_ + 1, "trailing characters");
    return v;
  }

  // ---- typed values

  std::string read_text() {
    if (peek() != '"') wrong_type("a string");
    std::string s;
    read_string(s);
    return s;
  }
  // Null reads as absent.
  bool at_null() {
    if (peek() != 'n') return false;
    read_null();
    return true;
  }
  bool read_boolean() {
    const char c = peek();
    if (c != 't' && c != 'f') wrong_type("a boolean");
    return read_bool();
  }
  float read_f32() {
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) wrong_type("f32");
    Number n = read_number();
    switch (n.kind) {
      case Number::U: return static_cast<float>(n.u);
      case Number::I: return static_cast<float>(n.i);
      case Number::F: return static_cast<float>(n.f);
    }
    return 0;
  }
  std::uint32_t read_u32() {
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) wrong_type("u32");
    Number n = read_number();
    if (n.kind == Number::F) invalid_type(n.unexpected(), "u32");
    if (n.kind == Number::I || n.u > std::numeric_limits<std::uint32_t>::max()) {
      data(p_, fmt::format("invalid value: {}, expected u32", n.unexpected()));
    }
    return static_cast<std::uint32_t>(n.u);
  }

  template <class T, class F>
  void read_list(std::vector<T>& out, F&& read_item) {
    if (peek() != '[') wrong_type("a sequence");
    elements([&](std::size_t i) {
      path_.push_back(Segment{{}, i});
      out.push_back(read_item());
      path_.pop_back();
    });
  }

  // The fields of a record: on_field(index) reads the value of field `index`
  // (from `names`) and unknown(key) handles any other member. Duplicates and
  // missing required fields are refused. `required` is a bit set over names.
  template <std::size_t N, class F, class U>
  unsigned record(std::string_view type_name, const std::string_view (&names)[N],
                  unsigned required, F&& on_field, U&& unknown) {
    if (peek() != '{') wrong_type(type_name);
    unsigned seen = 0;
    members([&](std::string_view key) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key == names[i]) {
          if (seen & (1u << i)) data(key_end_, fmt::format("duplicate field `{}`", names[i]));
          seen |= 1u << i;
          path_.push_back(Segment{names[i], 0});
          on_field(i);
          path_.pop_back();
          return;
        }
      }
      unknown(key);
    });
    for (std::size_t i = 0; i < N; ++i) {
      if ((required & (1u << i)) && !(seen & (1u << i))) {
        data(p_, fmt::format("missing field `{}`", names[i]));
      }
    }
    return seen;
  }

  // An unknown member kept in `extra`.
  void keep(JsonObject& extra, std::string_view key) {
    JsonMember m{std::string(key), {}};
    path_.push_back(Segment{{}, 0, m.key});
    path_.back().key = path_.back().owned;
    m.value = read_value();
    path_.pop_back();
    extra.push_back(std::move(m));
  }
  void ignore(std::string_view) { skip_value(); }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_end_ = nullptr;
  int depth_ = 0;
  std::string key_scratch_;
  std::string escape_scratch_;
  // Where strings are decoded before they are copied out at their exact
  // size; it keeps the size of the longest string so far. One per thread
  // (a string is copied out before any other is read).
  static std::string& decode_scratch() {
    thread_local std::string scratch;
    return scratch;
  }
  std::string& decoded_;

  struct Segment {
    std::string_view key;  // data() == nullptr for an index
    std::size_t index;
    std::string owned = {};  // the key of an unknown member (key points into it)
  };
  std::vector<Segment> path_;
};

// Runs `read` on the reader; a failure becomes the ReadError with its path,
// line and column.
template <class T, class R, class F>
Result<T, ReadError> run_on(R& reader, F&& read) {
  try {
    return read(reader);
  } catch (const Failure& f) {
    ReadError e;
    e.kind = f.kind;
    e.path = reader.path();
    reader.position(f.at, e.line, e.column);
    e.message = fmt::format("{} at line {} column {}", f.message, e.line, e.column);
    return fail(std::move(e));
  }
}

template <class T, class R, class F>
Result<T, ReadError> run(std::string_view body, F&& read) {
  R reader(body);
  return run_on<T>(reader, std::forward<F>(read));
}


}  // namespace corvanth::api::reading
