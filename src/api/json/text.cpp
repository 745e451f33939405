#include "api/json/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace corvanth::api::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of each byte that needs one (quote, backslash, controls).
constexpr auto kEscape = [] {
  std::array<std::array<char, 6>, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  t['"'] = {'\\', '"'};
  t['\\'] = {'\\', '\\'};
  t['\b'] = {'\\', 'b'};
  t['\f'] = {'\\', 'f'};
  t['\n'] = {'\\', 'n'};
  t['\r'] = {'\\', 'r'};
  t['\t'] = {'\\', 't'};
  return t;
}();

// Writes digits `d` (no point) times 10^(exp10 - (len-1)) in the short
// "pretty" form: plain decimal for moderate magnitudes, else an exponent.
void append_pretty(std::string& out, std::string_view digits, int exp10, int max_plain) {
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  const int k = kk - length;
  if (k >= 0 && kk <= max_plain) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

template <class F>
void append_float(std::string& out, F v, int max_plain) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  char digits[32];
  std::size_t n = 0;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  int exp10 = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  append_pretty(out, std::string_view(digits, n), exp10, max_plain);
}

// Writes `c`, escaped when it must be, at d (at most six bytes).
char* put_escaped(char* d, unsigned char c) {
  const char* esc = kEscape[c].data();
  if (esc[0] == 0) {
    *d = static_cast<char>(c);
    return d + 1;
  }
  if (esc[1] != 'u') {
    d[0] = esc[0];
    d[1] = esc[1];
    return d + 2;
  }
  std::memcpy(d, esc, 6);
  return d + 6;
}

// Room made in `out` beforehand: a block of sixteen input bytes may start
// writing at any d up to `limit` (it writes at most 32 bytes, with stores
// that may run into room still free); grow() makes twice the rest of the
// input plus `extra` available.
struct Room {
  std::string& out;
  char* d;
  char* limit;
  void grow(std::size_t rest, std::size_t extra) {
    const std::size_t used = static_cast<std::size_t>(d - out.data());
    out.resize(used + 2 * rest + extra + 40);
    d = out.data() + used;
    limit = out.data() + out.size() - 40;
  }
};

// Sixteen bytes at a time: plain blocks are copied whole; in the others the
// plain bytes before the first escape are copied with the same store and that
// one byte is escaped.
void escape_blocks_sse2(Room& r, const char*& p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (e - p >= 16) {
    if (r.d > r.limit) r.grow(static_cast<std::size_t>(e - p), 0);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.d), x);
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max)));
    if (mask == 0) {
      p += 16;
      r.d += 16;
      continue;
    }
    const auto idx = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += idx;
    r.d = put_escaped(r.d + idx, static_cast<unsigned char>(*p++));
  }
#else
  (void)r, (void)p, (void)e;
#endif
}

#if defined(__x86_64__)
// For each set of escaped positions among eight bytes: the shuffle that
// spreads them out, a backslash (any index from 8) before each escaped one.
constexpr auto kSpread = [] {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned o = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (m & (1u << i)) t[m][o++] = 8;
      t[m][o++] = static_cast<std::uint8_t>(i);
    }
    while (o < 16) t[m][o++] = 0x80;
  }
  return t;
}();

// Sixteen bytes at a time without a branch per escape: every byte that takes
// a two-character escape is replaced by its letter and spread out with a
// backslash before it, eight bytes per shuffle. A block with a control
// character that needs the six-character form goes byte by byte.
__attribute__((target("ssse3,popcnt"))) void escape_blocks_ssse3(Room& r, const char*& p, const char* e) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  const __m128i low_max = _mm_set1_epi8(0x0f);
  // The letter of each control character below 0x10 with a short escape.
  const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
  const __m128i zero = _mm_setzero_si128();
  char* d = r.d;
  while (e - p >= 16) {
    if (d > r.limit) {
      r.d = d;
      r.grow(static_cast<std::size_t>(e - p), 0);
      d = r.d;
    }
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
      p += 16;
      d += 16;
      continue;
    }
    // Letters for the short control escapes; 0 where a control needs \u00XX.
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, low_max), low_max);
    const __m128i letter = _mm_and_si128(_mm_shuffle_epi8(letters, x), low);
    const __m128i long_form = _mm_and_si128(control, _mm_cmpeq_epi8(letter, zero));
    if (_mm_movemask_epi8(long_form) != 0) {
      r.d = d;
      r.grow(static_cast<std::size_t>(e - p), 6 * 16);
      d = r.d;
      for (const char* stop = p + 16; p < stop; ++p) d = put_escaped(d, static_cast<unsigned char>(*p));
      continue;
    }
    const __m128i repl = _mm_or_si128(_mm_andnot_si128(control, x), _mm_and_si128(control, letter));
    const unsigned m0 = mask & 0xff;
    const unsigned m1 = mask >> 8;
    const __m128i lo = _mm_shuffle_epi8(_mm_unpacklo_epi64(repl, backslash),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSpread[m0].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), lo);
    d += 8 + __builtin_popcount(m0);
    const __m128i hi = _mm_shuffle_epi8(_mm_unpackhi_epi64(repl, backslash),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSpread[m1].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), hi);
    d += 8 + __builtin_popcount(m1);
    p += 16;
  }
  r.d = d;
}

bool cpu_has_ssse3() { return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"); }
#else
bool cpu_has_ssse3() { return false; }
#endif

}  // namespace

bool g_ssse3_strings = cpu_has_ssse3();

void append_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + s.size() + s.size() / 4 + 48);
  Room r{out, out.data() + at, out.data() + out.size() - 40};
  *r.d++ = '"';
  const char* p = s.data();
  const char* const e = p + s.size();
#if defined(__x86_64__)
  if (g_ssse3_strings) {
    escape_blocks_ssse3(r, p, e);
  } else
#endif
  {
    escape_blocks_sse2(r, p, e);
  }
  // The last bytes (fewer than sixteen), one at a time.
  r.grow(static_cast<std::size_t>(e - p), 6 * 16);
  char* d = r.d;
  for (; p < e; ++p) d = put_escaped(d, static_cast<unsigned char>(*p));
  *d++ = '"';
  out.resize(static_cast<std::size_t>(d - out.data()));
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_float(out, v, 16);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_float(out, v, 16);
}

void append_u64(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace corvanth::api::detail
