/*
 * Decodes UTF-8 one sequence at a time; the validity check and the cleaning both walk a text with
 * that decoder and move on by the length it returns. A length of 0 marks a malformed start: the
 * check stops there, while the cleaning puts in a replacement and goes on. The ASCII excerpt works
 * byte by byte and decodes nothing.
 */
#include "common/utf8.hpp"

#include <algorithm>

namespace corvanth {

std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80, so it is refused.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      unsigned char any = 0;
      for (std::size_t k = 0; k < 8; ++k) any |= static_cast<unsigned char>(s[i + k]);
      if (any & 0x80) break;
      i += 8;
    }
    // The fast path may have used up the text, as with exactly eight ASCII bytes; decoding the
    // empty rest would return 0 and call a valid text invalid.
    if (i >= s.size()) break;
    char32_t cp;
    const std::size_t n = utf8_sequence(s.substr(i), cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string clean_utf8(std::string_view s, std::size_t limit, bool one_line) {
  // ASCII (model names, codes, most messages): any cut is between whole
  // characters, and only the control characters may change.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s.substr(0, limit));
    if (one_line) {
      for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
    }
    return out;
  }
  std::string out;
  out.reserve(std::min(s.size(), limit));
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(s.substr(i), cp);
    const std::string_view piece = n == 0 ? std::string_view("\xef\xbf\xbd") : s.substr(i, n);
    // Checked before appending, so a character is never split: "é€" with a limit of 4 keeps the 2
    // bytes of "é", as 2 + 3 is past 4.
    if (out.size() + piece.size() > limit) break;
    if (one_line && n == 1 && (cp < 0x20 || cp == 0x7f)) {
      out += ' ';
    } else {
      out.append(piece);
    }
    // A malformed start skips one byte, so E2 82 before "A" becomes two U+FFFD and the "A" is
    // kept.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string ascii_excerpt(std::string_view s, std::size_t limit) {
  std::string out;
  for (char c : s.substr(0, limit)) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
  return out;
}

}  // namespace corvanth
