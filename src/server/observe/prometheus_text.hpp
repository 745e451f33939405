// server/observe/prometheus_text.hpp: the Prometheus text exposition format:
// metric families with their help and type, samples with escaped label
// values, and cumulative histograms.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvanth::server::prometheus {

// A label value as the format escapes it (backslash, quote, newline).
void append_label_value(std::string& out, std::string_view v);
// `name="value"` pairs, comma-separated.
std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
// "# HELP" and "# TYPE" of a family.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help);
// `name{labels} value`.
template <class V>
void sample(std::string& out, std::string_view name, std::string_view label_text, V value) {
  out.append(name);
  if (!label_text.empty()) out.append("{").append(label_text).append("}");
  fmt::format_to(std::back_inserter(out), " {}\n", value);
}
// A histogram's buckets (cumulative, the last "+Inf"), sum and count:
// `counts` has one count per bound and one above them all.
void histogram(std::string& out, std::string_view name, std::string_view label_text,
               std::span<const std::uint64_t> counts, double sum, std::span<const double> bounds);

}  // namespace corvanth::server::prometheus
