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
    usage_ = *c.usage;
    usage_seen_ = usage_.reported();
  }
  on_chunk(c, out);
}

std::optional<TokenUsage> ChunkTranslator::usage() const {
  if (!usage_seen_) return std::nullopt;
  return usage_;
}

}  // namespace corvanth::api
