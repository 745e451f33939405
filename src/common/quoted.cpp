/*
 * Writes text between double quotes with control and invisible characters escaped, one UTF-8
 * sequence at a time. append_quoted decodes with utf8_sequence and asks is_invisible about
 * characters that have no short escape; quoted_form runs it on a fresh string. is_visible_ascii
 * stands apart and tests raw bytes.
 */
#include "common/quoted.hpp"

#include <fmt/format.h>

namespace corvanth {
namespace {

// Characters that are control or format characters, or otherwise invisible
// line/paragraph separators: shown escaped so that a quoted text never carries
// them raw into a terminal or a log line.
bool is_invisible(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  switch (cp) {
    case 0x00ad: case 0x061c: case 0x180e: case 0xfeff:
      return true;
    default:
      break;
  }
  return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || (cp >= 0xfff9 && cp <= 0xfffb) ||
         (cp >= 0xe0000 && cp <= 0xe007f);
}

}  // namespace

bool is_visible_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = utf8_sequence(text.substr(i), cp);
    // A length of 0 is taken as a byte that is not UTF-8: it is escaped alone and decoding resumes
    // at the next byte, so one bad byte does not swallow the text after it.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_invisible(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string quoted_form(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace corvanth
