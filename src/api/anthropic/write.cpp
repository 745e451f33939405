// Writing chat completions back as Messages answers: whole, as a stream of
// events, and errors.
#include <algorithm>

#include <fmt/format.h>

#include "api/anthropic/messages.hpp"
#include "api/chat/data_lines.hpp"
#include "api/chat/access.hpp"
#include "api/chat/stream.hpp"
#include "api/json/writer.hpp"

namespace corvanth::api::anthropic {
namespace {

using access::count_member;
using access::string_member;

// The order decides: a length or tool finish wins over a matched stop sequence. Any other finish,
// "content_filter" included, falls through to "end_turn".
std::string_view stop_reason(std::string_view finish, bool stop_matched) {
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls" || finish == "function_call") return "tool_use";
  if (stop_matched) return "stop_sequence";
  return "end_turn";
}

// `usage` as Messages writes it: `input_tokens` without the cache reads and
// writes, which have their own members (null: unknown); thinking inside
// `output_tokens`, told apart in `output_tokens_details` when known.
void write_usage(JsonWriter& j, const TokenUsage& u) {
  // The reverse of read_counts: an input of 115 with 5 written and 100 read is written as
  // input_tokens 10. Writes a key, so the caller must have an object open.
  j.key("usage").begin_object().member_u64("input_tokens", u.uncached_input());
  j.member_count("cache_creation_input_tokens", u.cache_write).member_count("cache_read_input_tokens", u.cache_read);
  j.member_u64("output_tokens", u.output.value_or(0)).key("output_tokens_details");
  if (u.reasoning) {
    j.begin_object().member_u64("thinking_tokens", *u.reasoning).end_object();
  } else {
    j.null();
  }
  j.end_object();
}

// The request's stop sequences, one or many.
std::vector<std::string> stop_sequences(const ChatCompletionRequest& request) {
  if (!request.stop) return {};
  if (const auto* one = std::get_if<std::string>(&*request.stop)) return {*one};
  return std::get<std::vector<std::string>>(*request.stop);
}

bool is_one_of(const std::vector<std::string>& stops, std::string_view s) {
  return std::find(stops.begin(), stops.end(), s) != stops.end();
}

// The stop sequence an upstream says it matched (vLLM's `stop_reason`,
// llama.cpp's `stopping_word`), when it is one of the request's.
std::string matched_stop(const JsonValue& choice, const ChatCompletionRequest& request) {
  // The keys are tried in turn, and a value that is not a string or not among the request's
  // sequences moves on to the next key. vLLM may put a token id, a number, in `stop_reason`; that
  // counts as absent.
  const std::vector<std::string> stops = stop_sequences(request);
  for (std::string_view key : {"stop_reason", "stopping_word"}) {
    const std::string* s = string_member(choice, key);
    if (s != nullptr && is_one_of(stops, *s)) return *s;
  }
  return {};
}

// "stop_reason" and "stop_sequence" of an answer or a message_delta.
void write_stop(JsonWriter& j, std::string_view finish, const std::string& matched) {
  j.member("stop_reason", stop_reason(finish, !matched.empty())).key("stop_sequence");
  if (matched.empty()) {
    j.null();
  } else {
    j.string(matched);
  }
}


}  // namespace

std::string_view error_type(int status) {
  // 529 needs its own case because the default would make it "api_error", as it does 500 and 503.
  // Unlisted statuses below 500, such as 422, become "invalid_request_error".
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

std::string error_body(int status, std::string_view message) {
  std::string out;
  JsonWriter j(out);
  j.begin_object().member("type", "error").key("error").begin_object();
  j.member("type", error_type(status)).member("message", message).end_object().end_object();
  return out;
}

std::string translate_error(int status, std::string_view upstream_body) {
  return error_body(status, access::upstream_error_message(upstream_body));
}

std::optional<std::string> write_messages_answer(std::string_view chat_body, const ChatCompletionRequest& request) {
  auto parsed = read_json(chat_body);
  // The completion holds views into `parsed`, which therefore has to live until the last member is
  // written.
  const auto c = parsed ? access::read_completion(*parsed) : std::nullopt;
  if (!c) return std::nullopt;

  std::string out;
  out.reserve(chat_body.size() + 256);
  JsonWriter j(out);
  const std::string id = c->id != nullptr ? *c->id : std::string("corvanth");
  j.begin_object().member("id", "msg_" + id).member("type", "message");
  j.member("role", "assistant").member("model", c->model != nullptr ? *c->model : request.model);
  j.key("content").begin_array();
  // Blocks go out in a fixed order: thinking, text, calls. Empty ones are left out, so a
  // completion with none of them has an empty content list.
  if (!c->reasoning.empty()) {
    j.begin_object().member("type", "thinking").member("thinking", c->reasoning).member("signature", "").end_object();
  }
  if (!c->text.empty()) j.begin_object().member("type", "text").member("text", c->text).end_object();
  std::size_t made_ids = 0;  // ids made for calls that came without one
  for (const access::AnswerCall& call : c->calls) {
    // The number advances for every call, with or without an id of its own, so it is the call's
    // position: if only the second call of completion "x" lacks an id, it gets "toolu_x_1".
    const std::string made = "toolu_" + id + "_" + std::to_string(made_ids++);
    j.begin_object().member("type", "tool_use").member("id", call.id != nullptr ? *call.id : made);
    j.member("name", call.name).key("input");
    access::write_arguments_object(j, call.arguments);
    j.end_object();
  }
  j.end_array();
  write_stop(j, c->finish, matched_stop(c->choice, request));
  write_usage(j, c->usage);
  j.end_object();
  return out;
}

// ---- the stream

StreamTranslator::StreamTranslator(const ChatCompletionRequest& request, std::size_t max_held)
    : ChunkTranslator(max_held), stops_(stop_sequences(request)), fallback_model_(request.model) {}

namespace {

// "event: NAME\ndata: " ... "\n\n", the data written straight into `out`.
JsonWriter begin_event(std::string& out, std::string_view name) {
  // The returned writer appends to `out` itself, so the caller must close its object before
  // end_event adds the blank line that ends the event.
  out += "event: ";
  out += name;
  out += "\ndata: ";
  return JsonWriter(out);
}
void end_event(std::string& out) { out += "\n\n"; }

}  // namespace

void StreamTranslator::start(std::string& out) {
  // Makes a repeated call harmless: finish calls this too, so that a stream without a single chunk
  // still opens with message_start.
  if (started_) return;
  started_ = true;
  JsonWriter j = begin_event(out, "message_start");
  j.begin_object().member("type", "message_start").key("message").begin_object();
  j.member("id", "msg_" + (id_.empty() ? std::string("corvanth") : id_)).member("type", "message");
  j.member("role", "assistant").member("model", model_.empty() ? fallback_model_ : model_);
  j.key("content").begin_array().end_array().key("stop_reason").null().key("stop_sequence").null();
  // The counts come at the end of a chat stream: message_delta tells them.
  write_usage(j, TokenUsage{});
  j.end_object().end_object();
  end_event(out);
}

void StreamTranslator::open(Block kind, std::string& out, std::string_view id, std::string_view name) {
  // Closing first keeps at most one block open and moves index_ on before it is written: with a
  // text block open at 0, opening a tool block writes the stop for 0, then the start for 1.
  close(out);
  block_ = kind;
  JsonWriter j = begin_event(out, "content_block_start");
  j.begin_object().member("type", "content_block_start").member_u64("index", index_).key("content_block");
  j.begin_object();
  switch (kind) {
    case Block::Text: j.member("type", "text").member("text", ""); break;
    case Block::Thinking: j.member("type", "thinking").member("thinking", "").member("signature", ""); break;
    // The input starts as an empty object; the arguments follow in pieces as input_json_delta
    // events.
    case Block::Tool: j.member("type", "tool_use").member("id", id).member("name", name).key("input").raw("{}"); break;
    case Block::None: break;
  }
  j.end_object().end_object();
  end_event(out);
}

void StreamTranslator::close(std::string& out) {
  if (block_ == Block::None) return;
  begin_event(out, "content_block_stop")
      .begin_object()
      .member("type", "content_block_stop")
      .member_u64("index", index_)
      .end_object();
  end_event(out);
  // The call order hears of the end of a tool block whatever closed it: text, another call or
  // finish. The test has to come before block_ is reset.
  if (block_ == Block::Tool) calls_.closed();
  block_ = Block::None;
  ++index_;
}

// The calls' blocks, as the call order tells them.
struct StreamTranslator::CallSink final : ToolCallOrder::Sink {
  // Both references belong to the running call, so a sink is made anew in on_chunk and finish and
  // not kept.
  StreamTranslator& t;
  std::string& out;
  CallSink(StreamTranslator& translator, std::string& o) : t(translator), out(o) {}
  void open_call(const std::optional<std::string>& id, std::string_view name) override {
    // Closed here, though open would do it too, because the id made below uses index_: with a text
    // block open at 0, the close moves it to 1 and the id ends in "_1", matching the new block.
    // The close inside open then finds nothing to do.
    t.close(out);
    // A call without an id gets one of its own: the answer's and the block's.
    const std::string made = id ? *id : "toolu_" + (t.id_.empty() ? std::string("corvanth") : t.id_) + "_" + std::to_string(t.index_);
    t.open(Block::Tool, out, made, name);
  }
  void call_arguments(std::string_view text) override {
    t.delta(out, R"(input_json_delta","partial_json)", text);
  }
};

// The most frequent event: its fixed parts written as they are.
void StreamTranslator::delta(std::string& out, std::string_view type_and_key, std::string_view text) {
  // `type_and_key` carries the quotes between two members: text_delta","text completes
  // {"type":"text_delta","text": in front of the string. It is written unescaped, so it must be a
  // fixed text from this code; only `text` goes through the writer.
  out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
  JsonWriter(out).u64(index_);
  out += ",\"delta\":{\"type\":\"";
  out += type_and_key;
  out += "\":";
  JsonWriter(out).string(text);
  out += "}}\n\n";
}

void StreamTranslator::on_chunk(StreamChunk& c, std::string& out) {
  CallSink sink(*this, out);
  if (!c.reasoning.empty()) {
    // Calls still held back are written ahead of this text. The flush may open tool blocks and so
    // change block_, which is why the block is tested only afterwards.
    calls_.flush(sink);
    if (block_ != Block::Thinking) open(Block::Thinking, out);
    delta(out, R"(thinking_delta","thinking)", c.reasoning);
  }
  if (!c.content.empty()) {
    calls_.flush(sink);
    if (block_ != Block::Text) open(Block::Text, out);
    delta(out, R"(text_delta","text)", c.content);
  }
  // A call's first piece names it and opens its block; later pieces carry
  // more of its arguments (see ToolCallOrder).
  for (const ChunkToolCall& call : c.tool_calls) calls_.piece(call, sink);
  // Only remembered here: finish writes the reason together with the usage, which chat streams may
  // send in a later chunk. A matched stop counts only if the request asked for it.
  if (c.finish_reason) {
    finish_reason_ = *c.finish_reason;
    if (c.matched_stop && is_one_of(stops_, *c.matched_stop)) matched_stop_ = *c.matched_stop;
  }
}

void StreamTranslator::finish(std::string& out) {
  // The order matters: message_start if it is still missing, then the held calls, then the close
  // of the last block, since message_delta must follow every content block.
  start(out);
  CallSink sink(*this, out);
  calls_.flush(sink);
  close(out);
  JsonWriter j = begin_event(out, "message_delta");
  j.begin_object().member("type", "message_delta").key("delta").begin_object();
  // A stream that gave no finish reason is treated as "stop" and so ends as "end_turn".
  write_stop(j, finish_reason_.empty() ? "stop" : finish_reason_, matched_stop_);
  j.end_object();
  // Without any reported usage the event still has its usage object, with output_tokens 0 and the
  // cache members null.
  write_usage(j, usage().value_or(TokenUsage{}));
  j.end_object();
  end_event(out);
  out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

void StreamTranslator::fail(std::string_view message, std::string& out) {
  // The open block is not closed and no message_stop follows, so the client cannot take the answer
  // for a complete one. Status 500 makes the error's type "api_error".
  out += "event: error\ndata: ";
  out += error_body(500, message);
  end_event(out);
}

}  // namespace corvanth::api::anthropic
