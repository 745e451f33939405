// common/quoted.hpp: the quoted form of a text, used in error debug forms and
// log lines: "..." with \\ \" \t \r \n \0 escaped, other control and invisible
// characters as \u{hex}, and bytes that are not UTF-8 as \xNN.
// Pure; thread-safe.
#pragma once
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace corvanth {

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

std::string quoted_form(std::string_view text);

// Every byte is a tab or in 0x20-0x7E (what a header value may carry on).
bool is_visible_ascii(std::string_view s);

}  // namespace corvanth
