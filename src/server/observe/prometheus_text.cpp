/*
 * Builds Prometheus text by appending to a string the caller owns, so one buffer can gather a
 * whole page. Label text is made once by `labels`, which escapes values through
 * `append_label_value`, and is then handed ready-made to `histogram`, which copies it unchanged.
 */
#include "server/observe/prometheus_text.hpp"

namespace corvanth::server::prometheus {

void append_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A written pair is never empty, so an empty `out` marks the first pair, the one without a
    // comma.
    if (!out.empty()) out.push_back(',');
    out.append(name).append("=\"");
    append_label_value(out, value);
    out.push_back('"');
  }
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void histogram(std::string& out, std::string_view name, std::string_view label_text,
               std::span<const std::uint64_t> counts, double sum, std::span<const double> bounds) {
  // Without labels, `le` stands first in the braces and needs no comma.
  const std::string_view sep = label_text.empty() ? "" : ",";
  std::uint64_t cumulative = 0;
  // `counts` must hold `bounds.size() + 1` entries, as the last pass reads the one above every
  // bound. Counts 2, 3, 1 with bounds 0.1 and 1 print 2, 5 and, for +Inf, 6.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += counts[i];
    out.append(name).append("_bucket{").append(label_text).append(sep).append("le=\"");
    if (i < bounds.size()) {
      fmt::format_to(std::back_inserter(out), "{}", bounds[i]);
    } else {
      out.append("+Inf");
    }
    fmt::format_to(std::back_inserter(out), "\"}} {}\n", cumulative);
  }
  std::string braces;
  if (!label_text.empty()) braces.append("{").append(label_text).append("}");
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces, sum, name, braces,
                 cumulative);
}

}  // namespace corvanth::server::prometheus
