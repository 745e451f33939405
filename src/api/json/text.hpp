// api/json/text.hpp: the low-level pieces of JSON text shared by the reader
// and the writer: string escaping, number formatting. Internal to api/.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanth::api::detail {

// Appends `s` as a JSON string: quotation mark, backslash and control
// characters escaped, everything else copied as it is.
void append_string(std::string& out, std::string_view s);

// Whether strings are escaped and unescaped with the SSSE3 block paths: set
// from the processor at start; tests turn it off to check the portable paths.
extern bool g_ssse3_strings;

// Shortest text that reads back as the same value; an integral value keeps
// ".0"; large and small magnitudes use an exponent ("1e20", "1.5e-7").
void append_f64(std::string& out, double v);
// The same for a 32-bit float; a non-finite value is written as null.
void append_f32(std::string& out, float v);
void append_u64(std::string& out, unsigned long long v);
void append_i64(std::string& out, long long v);

}  // namespace corvanth::api::detail
