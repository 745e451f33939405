// Any bytes as an upstream event stream, cut into chunks at the bytes' own
// choosing: the scanner holds at most one capped line, reads the same
// payloads however the stream is cut (a line past the cap dropped whole),
// and reads counts only from well-formed data lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat/data_lines.hpp"
#include "server/pipeline/stream_relay.hpp"

namespace {

struct Read {
  std::vector<std::string> payloads;
  bool done = false;
  bool overflowed = false;
};

Read read(std::string_view text, std::size_t step, std::size_t cap) {
  corvanth::api::DataLines lines(cap);
  Read r;
  for (std::size_t at = 0; at < text.size(); at += step) {
    lines.feed(text.substr(at, step), [&](std::string_view payload) {
      if (payload.size() > cap) __builtin_trap();
      if (auto counts = corvanth::server::stream_usage(payload)) {
        if (!counts->input || !counts->output || (*counts->input == 0 && *counts->output == 0)) __builtin_trap();
      }
      r.payloads.emplace_back(payload);
    });
    if (lines.held() > cap) __builtin_trap();
  }
  r.done = lines.saw_done();
  r.overflowed = lines.overflowed();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  // A small cap, so lines past it are common; and the relay's own.
  const std::size_t cap = data[1] % 2 == 0 ? 8 + data[1] % 120 : corvanth::server::LineScanner::kMaxLine;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Read cut = read(text, step, cap);
  const Read whole = read(text, text.size() + 1, cap);
  if (cut.payloads != whole.payloads || cut.done != whole.done || cut.overflowed != whole.overflowed) __builtin_trap();
  return 0;
}
