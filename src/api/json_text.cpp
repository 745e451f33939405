#include "api/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

}  // namespace

// Writes into room made in `out` beforehand: plain bytes are copied sixteen
// at a time with a store that may run past the run (into room that is still
// free), so runs between escapes cost no call. Invariant: the room left is at
// least what remains of the input, plus the closing quote, plus 16.
void append_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + s.size() + 18);
  char* d = out.data() + at;
  *d++ = '"';
  const char* p = s.data();
  const char* const e = p + s.size();
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1f);
    while (e - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
      const int mask = _mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max)));
      if (mask == 0) {
        p += 16;
        d += 16;
        continue;
      }
      const auto idx = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      p += idx;
      d += idx;
      break;
    }
#endif
    while (p < e) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      *d++ = *p++;
    }
    if (p == e) break;
    const std::size_t used = static_cast<std::size_t>(d - out.data());
    const std::size_t need = used + 6 + static_cast<std::size_t>(e - p - 1) + 1 + 16;
    if (need > out.size()) {
      out.resize(need + static_cast<std::size_t>(e - p) / 4 + 64);
      d = out.data() + used;
    }
    const auto c = static_cast<unsigned char>(*p++);
    const char* esc = kEscape[c].data();
    if (esc[1] != 'u') {
      d[0] = esc[0];
      d[1] = esc[1];
      d += 2;
    } else {
      std::memcpy(d, esc, 6);
      d += 6;
    }
  }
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
