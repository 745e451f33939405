// common/quoted.hpp: the quoted form of a text, used in error debug forms and
// log lines: "..." with \\ \" \t \r \n \0 escaped, other control and invisible
// characters as \u{hex}, and bytes that are not UTF-8 as \xNN.
// Pure; thread-safe.
#pragma once
#include <string>
#include <string_view>

namespace corvanth {

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

std::string quoted_form(std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms, surrogates and values past
// U+10FFFF are not well-formed). `cp` receives the code point.
std::size_t utf8_sequence(std::string_view s, char32_t& cp);

bool is_valid_utf8(std::string_view s);

// Every byte is a tab or in 0x20-0x7E (what a header value may carry on).
bool is_visible_ascii(std::string_view s);

}  // namespace corvanth
