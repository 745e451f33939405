#include "api/chat/chunk_translator.hpp"

#include <fmt/format.h>

namespace corvanth::api {

void ChunkTranslator::feed(std::string_view chunk, std::string& out) {
  // Events come out a little longer than they go in: room for them at once.
  out.reserve(out.size() + chunk.size() + chunk.size() / 4);
  lines_.feed(chunk, [&](std::string_view payload) { on_payload(payload, out); });
  if (!failed_.empty()) return;
  if (lines_.overflowed()) {
    failed_ = "The upstream sent an event longer than 1 MiB";
  } else if (held_bytes() + calls_.held_bytes() > max_held_) {
    failed_ = fmt::format("The answer is longer than a translated stream may hold ({} bytes, "
                          "server.max_translated_stream_bytes)", max_held_);
  }
  if (failed_.empty()) return;
  calls_.clear();
  drop_held();
  fail(failed_, out);
}

void ChunkTranslator::on_payload(std::string_view payload, std::string& out) {
  if (!failed_.empty()) return;  // nothing follows an error
  auto read = read_stream_chunk(payload, !started_);
  if (!read || !read->object) return;
  StreamChunk& c = *read;
  if (c.error) {
    // The upstream failed after its first events: the client is told so,
    // never that the answer is complete.
    failed_ = c.error->empty() ? std::string("The upstream reported an error") : *c.error;
    fail(failed_, out);
    return;
  }
  if (!started_) {
    if (c.id) id_ = *c.id;
    if (c.model && !c.model->empty()) model_ = *c.model;
    created_ = c.created;
    start(out);
  }
  if (c.usage) {
    input_tokens_ = c.usage->prompt_tokens.value_or(0);
    output_tokens_ = c.usage->completion_tokens.value_or(0);
    usage_seen_ = c.usage->prompt_tokens && c.usage->completion_tokens && (input_tokens_ != 0 || output_tokens_ != 0);
  }
  on_chunk(c, out);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ChunkTranslator::usage() const {
  if (!usage_seen_) return std::nullopt;
  return std::pair{input_tokens_, output_tokens_};
}

}  // namespace corvanth::api
