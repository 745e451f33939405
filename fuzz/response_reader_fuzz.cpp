// Any bytes as an upstream's answer, arriving in pieces at the bytes' own
// choosing, and then the close: the reader never takes more than it was
// given, never yields more body than it was given, holds at most one
// unfinished head or line, and reads the same answer however it is cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/client/response_reader.hpp"

namespace {

using corvanth::http::wire::ResponseReader;

struct Outcome {
  ResponseReader::State state = ResponseReader::State::Head;
  int status = 0;
  std::size_t fields = 0;
  std::string body;
};

Outcome read(std::string_view bytes, std::size_t step) {
  ResponseReader reader;
  std::string held;
  std::string body;
  for (std::size_t at = 0; at < bytes.size() && reader.state() != ResponseReader::State::Failed &&
                           reader.state() != ResponseReader::State::Done;
       at += step) {
    held.append(bytes.substr(at, step));
    const std::size_t used = reader.take(held, body);
    if (used > held.size()) __builtin_trap();
    held.erase(0, used);
    // What waits is one unfinished head (100 KiB at most) or chunk line.
    if (held.size() > ResponseReader::kMaxHead + step + 4096) __builtin_trap();
  }
  if (reader.state() == ResponseReader::State::Body || reader.state() == ResponseReader::State::Head) reader.closed();
  if (body.size() > bytes.size()) __builtin_trap();
  Outcome o;
  o.state = reader.state();
  if (reader.head_done()) {
    o.status = reader.head().status;
    o.fields = reader.head().headers.size();
    for (const auto& f : reader.head().headers) {
      if (!corvanth::http::wire::is_token(f.name)) __builtin_trap();
    }
  }
  o.body = std::move(body);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 97;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome cut = read(bytes, step);
  const Outcome whole = read(bytes, bytes.size() + 1);
  if (cut.state != whole.state || cut.status != whole.status || cut.fields != whole.fields || cut.body != whole.body) {
    __builtin_trap();
  }
  return 0;
}
