// common/utf8.hpp: UTF-8 as the gateway checks and cleans it: whole
// well-formed sequences, and texts made safe to keep or show (the request
// log, log lines, metric labels). Pure; thread-safe.
#pragma once
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace corvanth {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms, surrogates and values past
// U+10FFFF are not well-formed). `cp` receives the code point.
std::size_t utf8_sequence(std::string_view s, char32_t& cp);

bool is_valid_utf8(std::string_view s);

// `s` as valid UTF-8 of at most `limit` bytes: whole characters only (cut
// before one that would not fit), each byte that begins no well-formed
// sequence as U+FFFD, and with `one_line`, ASCII control characters as
// blanks.
std::string clean_utf8(std::string_view s, std::size_t limit = std::numeric_limits<std::size_t>::max(),
                       bool one_line = false);

// The first `limit` bytes of `s` with every byte past ASCII as '?': an
// upstream's error body of unknown encoding, quoted in a message.
std::string ascii_excerpt(std::string_view s, std::size_t limit);

}  // namespace corvanth
