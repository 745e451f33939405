// Stream events and token counts: one chat-completions stream chunk (its
// id, model, first choice's delta, usage and any error), and the `usage` of a
// whole answer, read by the shared tokenizer without building a tree.
#include "api/chat/request.hpp"
#include "api/chat/stream.hpp"
#include "api/json/reader.hpp"

namespace corvanth::api {
namespace {

using reading::JsonReader;
using reading::Number;

class EventReader final : public JsonReader {
 public:
  using JsonReader::JsonReader;


  // A whole document, checked like read_document, of which only the token
  // counts under a top-level "usage" object are kept (as read_usage reads
  // them from the value: the last repeat of a member wins, and a count that
  // is not an unsigned integer literal is absent). Builds no tree.
  TokenUsage read_usage_document(const UsageNames& names) {
    TokenUsage u;
    if (peek() == '{') {
      members([&](std::string_view key) {
        if (key == "usage") {
          u = read_usage_value(names);
        } else {
          skip_value();
        }
      });
    } else {
      skip_value();
    }
    skip_ws();
    if (p_ != end_) syntax(p_ + 1, "trailing characters");
    return u;
  }
  TokenUsage read_usage_value(const UsageNames& names = {}) {
    TokenUsage u;
    if (peek() != '{') {
      skip_value();
      return u;
    }
    members([&](std::string_view key) {
      if (key == names.input) {
        u.input = read_count();
      } else if (key == names.output) {
        u.output = read_count();
      } else if (key == names.input_details) {
        // A repeated details object replaces the earlier one whole.
        u.cache_read.reset();
        u.cache_write.reset();
        details([&](std::string_view k) {
          if (k == "cached_tokens") {
            u.cache_read = read_count();
          } else if (k == "cache_write_tokens") {
            u.cache_write = read_count();
          } else {
            skip_value();
          }
        });
      } else if (key == names.output_details) {
        u.reasoning.reset();
        details([&](std::string_view k) {
          if (k == "reasoning_tokens") {
            u.reasoning = read_count();
          } else {
            skip_value();
          }
        });
      } else {
        skip_value();
      }
    });
    return u;
  }
  // The members of an object, each given to `member`; any other value skipped.
  template <class F>
  void details(F&& member) {
    if (peek() == '{') {
      members(member);
    } else {
      skip_value();
    }
  }
  // ---- one stream event

  StreamChunk read_chunk_document(bool ids) {
    StreamChunk c;
    if (peek() == '{') {
      c.object = true;
      members([&](std::string_view key) {
        if (ids && key == "id") {
          text_or_absent(c.id);
        } else if (ids && key == "model") {
          text_or_absent(c.model);
        } else if (ids && key == "created") {
          c.created = read_count();
        } else if (key == "choices" && peek() == '[') {
          elements([&](std::size_t i) {
            if (i == 0) {
              read_choice(c);
            } else {
              skip_value();
            }
          });
        } else if (key == "usage" && peek() == '{') {
          c.usage = read_usage_value();
        } else if (key == "error" && peek() == '"') {
          read_string(c.error.emplace());
        } else if (key == "error" && peek() == '{') {
          // An error told inside the stream: its message (or a word for it).
          c.error.emplace("The upstream reported an error");
          members([&](std::string_view k) {
            if (k == "message" && peek() == '"') {
              c.error->clear();
              read_string(*c.error);
            } else {
              skip_value();
            }
          });
        } else {
          if (key == "usage") c.usage.reset();
          skip_value();
        }
      });
    } else {
      skip_value();
    }
    skip_ws();
    if (p_ != end_) syntax(p_ + 1, "trailing characters");
    return c;
  }
  // A string value into `out`; anything else skipped and counted absent.
  void text_or_absent(std::optional<std::string>& out) {
    if (peek() == '"') {
      read_string(out.emplace());
    } else {
      out.reset();
      skip_value();
    }
  }
  void text_or_empty(std::string& out) {
    out.clear();
    if (peek() == '"') {
      read_string(out);
    } else {
      skip_value();
    }
  }
  void read_choice(StreamChunk& c) {
    if (peek() != '{') {
      skip_value();
      return;
    }
    members([&](std::string_view key) {
      if (key == "delta" && peek() == '{') {
        c.content.clear();
        c.reasoning.clear();
        c.tool_calls.clear();
        members([&](std::string_view k) {
          if (k == "content") {
            text_or_empty(c.content);
          } else if (k == "reasoning_content") {
            text_or_empty(c.reasoning);
          } else if (k == "tool_calls" && peek() == '[') {
            c.tool_calls.clear();
            elements([&](std::size_t) { read_chunk_tool_call(c.tool_calls); });
          } else {
            if (k == "tool_calls") c.tool_calls.clear();
            skip_value();
          }
        });
      } else if (key == "finish_reason") {
        text_or_absent(c.finish_reason);
      } else if (key == "stop_reason" || key == "stopping_word") {
        std::optional<std::string> s;
        text_or_absent(s);
        if (s) c.matched_stop = std::move(s);
      } else {
        skip_value();
      }
    });
  }
  void read_chunk_tool_call(std::vector<ChunkToolCall>& out) {
    if (peek() != '{') {
      skip_value();
      return;
    }
    ChunkToolCall call;
    members([&](std::string_view key) {
      if (key == "index") {
        call.index = read_count().value_or(0);
      } else if (key == "id") {
        text_or_absent(call.id);
      } else if (key == "function" && peek() == '{') {
        members([&](std::string_view k) {
          if (k == "name") {
            text_or_absent(call.name);
          } else if (k == "arguments") {
            text_or_empty(call.arguments);
          } else {
            skip_value();
          }
        });
      } else {
        skip_value();
      }
    });
    out.push_back(std::move(call));
  }

  std::optional<std::uint64_t> read_count() {
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) {
      skip_value();
      return std::nullopt;
    }
    const Number n = read_number();
    if (n.kind != Number::U) return std::nullopt;
    return n.u;
  }
};

}  // namespace

Result<StreamChunk, ReadError> read_stream_chunk(std::string_view text, bool ids) {
  // Events come by the thousand per stream: one reader per thread keeps its
  // buffers.
  thread_local EventReader reader{std::string_view()};
  reader.reset(text);
  return reading::run_on<StreamChunk>(reader, [ids](EventReader& r) { return r.read_chunk_document(ids); });
}

Result<TokenUsage, ReadError> read_document_usage(std::string_view text, const UsageNames& names) {
  return reading::run<TokenUsage, EventReader>(text, [&names](EventReader& r) { return r.read_usage_document(names); });
}

namespace {

// Where the object that is the last member's value of the document in
// `text` starts and ends (one past its '}'), when that member is "usage":
// `{..., "usage": {...}}`. Walks back from the end over at most 4 KiB.
std::optional<std::pair<std::size_t, std::size_t>> trailing_usage(std::string_view text) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t p = text.size();
  const auto back_over_ws = [&] {
    while (p > 0 && ws(text[p - 1])) --p;
  };
  back_over_ws();
  if (p == 0 || text[p - 1] != '}') return std::nullopt;
  --p;
  back_over_ws();
  if (p == 0 || text[p - 1] != '}') return std::nullopt;
  const std::size_t end = p;
  const std::size_t floor = p > 4096 ? p - 4096 : 0;
  int depth = 0;
  while (p > floor) {
    const char c = text[--p];
    if (c == '}') {
      ++depth;
    } else if (c == '{') {
      if (--depth == 0) break;
    } else if (c == '"') {
      // A key (or a text) inside: back to its opening quote. An escape
      // inside is left to the full read.
      while (p > floor && text[p - 1] != '"') {
        if (text[p - 1] == '\\') return std::nullopt;
        --p;
      }
      if (p == floor) return std::nullopt;
      --p;
    }
  }
  if (depth != 0 || text[p] != '{') return std::nullopt;
  const std::size_t start = p;
  back_over_ws();
  if (p == 0 || text[p - 1] != ':') return std::nullopt;
  --p;
  back_over_ws();
  constexpr std::string_view kKey = "\"usage\"";
  if (p < kKey.size() + 1 || text.substr(p - kKey.size(), kKey.size()) != kKey) return std::nullopt;
  p -= kKey.size();
  back_over_ws();
  if (p == 0 || (text[p - 1] != ',' && text[p - 1] != '{')) return std::nullopt;
  return std::pair{start, end};
}

}  // namespace

Result<TokenUsage, ReadError> read_answer_usage(std::string_view text, const UsageNames& names) {
  if (const auto at = trailing_usage(text)) {
    auto read = reading::run<TokenUsage, EventReader>(text.substr(at->first, at->second - at->first),
                                                 [&names](EventReader& r) { return r.read_usage_value(names); });
    if (read) return read;
  }
  return read_document_usage(text, names);
}

}  // namespace corvanth::api
