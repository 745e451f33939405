// Writing chat completions back as GenerateContentResponses: whole, as a
// stream, and errors in Google's shape.
#include <fmt/format.h>

#include "api/gemini/gemini.hpp"
#include "api/chat/access.hpp"
#include "api/chat/stream.hpp"
#include "api/json/writer.hpp"

namespace corvanth::api::gemini {
namespace {

using access::count_member;
using access::string_member;

// An empty reason counts as a normal stop, so an answer or stream that ended without naming one
// still gets STOP. Tool calls also map to STOP, and a reason not listed here becomes OTHER.
std::string_view finish_reason(std::string_view finish) {
  if (finish == "length") return "MAX_TOKENS";
  if (finish == "content_filter") return "SAFETY";
  if (finish.empty() || finish == "stop" || finish == "tool_calls" || finish == "function_call") return "STOP";
  return "OTHER";
}

// Writes one complete part, braces included. write_gemini_answer passes its own writer inside the
// open parts array, while call_parts uses a fresh writer per call and joins the results itself.
void write_call(JsonWriter& j, std::string_view id, std::string_view name, std::string_view arguments) {
  j.begin_object().key("functionCall").begin_object().member("id", id).member("name", name).key("args");
  access::write_arguments_object(j, arguments);
  j.end_object().end_object();
}

// usageMetadata as Gemini writes it: the cached part inside
// promptTokenCount, the tool-use prompt and the thoughts on top of
// promptTokenCount and candidatesTokenCount; a count not known is left out.
void write_usage(JsonWriter& j, const TokenUsage& u) {
  j.key("usageMetadata").begin_object().member_u64("promptTokenCount", u.prompt_input());
  j.member_u64("candidatesTokenCount", u.answer_output());
  // The total is taken from the whole input and output, not from the two counts above, and is
  // written even when a side is unknown: input 12 with no output gives 12.
  j.member_u64("totalTokenCount", u.input.value_or(0) + u.output.value_or(0));
  if (u.cache_read) j.member_u64("cachedContentTokenCount", *u.cache_read);
  if (u.reasoning) j.member_u64("thoughtsTokenCount", *u.reasoning);
  if (u.tool_use_prompt) j.member_u64("toolUsePromptTokenCount", *u.tool_use_prompt);
  j.end_object();
}

}  // namespace

std::string_view status_name(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 413: return "INVALID_ARGUMENT";
    case 415: return "INVALID_ARGUMENT";
    case 422: return "INVALID_ARGUMENT";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    // Statuses without a case split at 500: 502 reads as INTERNAL, 418 as FAILED_PRECONDITION.
    default: return status >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
  }
}

std::string error_body(int status, std::string_view message, std::optional<std::string_view> retry_after) {
  std::string out;
  JsonWriter j(out);
  j.begin_object().key("error").begin_object().key("code").u64(static_cast<std::uint64_t>(status));
  j.member("message", message).member("status", status_name(status));
  // Only a plain number of seconds can become a retryDelay: "30" is written as "30s". The other
  // form of Retry-After, an HTTP date, fails the digit test, and the error then goes out without
  // details.
  if (status == 429 && retry_after && !retry_after->empty() &&
      retry_after->find_first_not_of("0123456789") == std::string_view::npos) {
    j.key("details").begin_array().begin_object();
    j.member("@type", "type.googleapis.com/google.rpc.RetryInfo").member("retryDelay", fmt::format("{}s", *retry_after));
    j.end_object().end_array();
  }
  j.end_object().end_object();
  return out;
}

// Only the message is taken from the upstream body; the code and the status name both come from
// the HTTP status.
std::string translate_error(int status, std::string_view upstream_body, std::optional<std::string_view> retry_after) {
  return error_body(status, access::upstream_error_message(upstream_body), retry_after);
}

// Returns nullopt both when the body is not JSON and when read_completion finds no completion in
// it. The model argument is used only when the completion names none.
std::optional<std::string> write_gemini_answer(std::string_view chat_body, std::string_view model) {
  auto parsed = read_json(chat_body);
  const auto c = parsed ? access::read_completion(*parsed) : std::nullopt;
  if (!c) return std::nullopt;
  const std::string_view id = c->id != nullptr ? std::string_view(*c->id) : "corvanth";
  std::string out;
  out.reserve(chat_body.size() + 256);
  JsonWriter j(out);
  j.begin_object().key("candidates").begin_array().begin_object();
  j.key("content").begin_object().key("parts").begin_array();
  // Parts go out as thoughts, then text, then calls. Empty ones are skipped, so an answer with
  // none of them has an empty parts array.
  if (!c->reasoning.empty()) j.begin_object().member("text", c->reasoning).member_bool("thought", true).end_object();
  if (!c->text.empty()) j.begin_object().member("text", c->text).end_object();
  std::size_t made_ids = 0;  // ids made for calls that came without one
  for (const access::AnswerCall& call : c->calls) {
    // The counter steps for each call, including those with their own id, so the number is the
    // call's position: for answer id "abc", a second call without an id becomes "call_abc_1".
    const std::string made = fmt::format("call_{}_{}", id, made_ids++);
    write_call(j, call.id != nullptr ? *call.id : made, call.name, call.arguments);
  }
  j.end_array().member("role", "model").end_object();
  j.member("finishReason", finish_reason(c->finish)).key("index").u64(0);
  j.end_object().end_array();
  write_usage(j, c->usage);
  j.member("modelVersion", c->model != nullptr ? std::string_view(*c->model) : model);
  j.member("responseId", id).end_object();
  return out;
}

std::string count_tokens_answer(std::uint64_t tokens) {
  std::string out;
  JsonWriter(out).begin_object().member_u64("totalTokens", tokens).end_object();
  return out;
}

// ---- the stream

StreamTranslator::StreamTranslator(const ChatCompletionRequest& request, StreamForm form, std::size_t max_held)
    : ChunkTranslator(max_held), fallback_model_(request.model), form_(form) {}

// Only calls waiting in calls_held_ count. Reasoning and text leave with the chunk that brought
// them, and call_parts lowers the sum when it erases what it wrote.
std::size_t StreamTranslator::held_bytes() const {
  std::size_t n = 0;
  for (const Call& c : calls_held_) n += c.id.size() + c.name.size() + c.arguments.size();
  return n;
}

void StreamTranslator::start(std::string& /*out*/) {
  // Nothing goes out before the first content: each response is whole.
  started_ = true;
}

// The parts argument must already be JSON objects joined by commas, or empty, since it is copied
// raw into the array. The finish reason and usage are added only to the last response.
void StreamTranslator::emit(std::string& out, std::string_view parts, bool last) {
  if (form_ == StreamForm::Events) {
    out += "data: ";
  } else {
    // The first element opens the array and later ones follow a comma. fail and close_array go by
    // the same opened_ flag, so the brackets stay balanced whichever ends the stream.
    out += opened_ ? ",\r\n" : "[";
    opened_ = true;
  }
  JsonWriter j(out);
  j.begin_object().key("candidates").begin_array().begin_object();
  j.key("content").begin_object().key("parts").begin_array().raw(parts).end_array().member("role", "model").end_object();
  if (last) j.member("finishReason", finish_reason(finish_reason_));
  j.key("index").u64(0).end_object().end_array();
  if (last) {
    write_usage(j, usage().value_or(TokenUsage{}));
  }
  j.member("modelVersion", model_.empty() ? fallback_model_ : model_);
  j.member("responseId", id_.empty() ? std::string("corvanth") : id_).end_object();
  // The blank line ends the server-sent event; without it a client would join this data with the
  // next.
  if (form_ == StreamForm::Events) out += "\r\n\r\n";
}

// The held calls as parts ("{...},{...}"): all of them, or all but the
// last (whose arguments may still come).
std::string StreamTranslator::call_parts(bool all) {
  std::string parts;
  // The empty check keeps size() - 1 from wrapping around. With three calls held and all false,
  // two are written and the third stays.
  const std::size_t n = all ? calls_held_.size() : (calls_held_.empty() ? 0 : calls_held_.size() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) parts.push_back(',');
    JsonWriter j(parts);
    write_call(j, calls_held_[i].id, calls_held_[i].name, calls_held_[i].arguments);
  }
  // Erasing what was written keeps a call from being sent twice. A call left behind stays at the
  // back, where call_arguments appends.
  calls_held_.erase(calls_held_.begin(), calls_held_.begin() + static_cast<std::ptrdiff_t>(n));
  return parts;
}

// Gathers a stream's calls whole: each opened call is another entry, its
// arguments appended as they come.
struct StreamTranslator::CallSink final : ToolCallOrder::Sink {
  StreamTranslator& t;
  explicit CallSink(StreamTranslator& translator) : t(translator) {}
  void open_call(const std::optional<std::string>& id, std::string_view name) override {
    // A call without an id gets one of its own.
    t.calls_held_.push_back(
        {id ? *id : fmt::format("call_{}_{}", t.id_.empty() ? "corvanth" : t.id_, t.next_call_), std::string(name), {}});
    ++t.next_call_;
  }
  void call_arguments(std::string_view text) override {
    // Text belongs to the call opened last; with no call held it is dropped.
    if (!t.calls_held_.empty()) t.calls_held_.back().arguments += text;
  }
};

// Gathers what the chunk completes into at most one response. A chunk that brings only a piece of
// a call's arguments sends nothing unless an earlier call became whole.
void StreamTranslator::on_chunk(StreamChunk& c, std::string& out) {
  CallSink sink(*this);
  std::string parts;
  auto add = [&](std::string_view more) {
    if (more.empty()) return;
    if (!parts.empty()) parts.push_back(',');
    parts += more;
  };
  if (!c.reasoning.empty() || !c.content.empty()) {
    // Reasoning or text ends the calls before it. The flush must come first so that its calls are
    // in calls_held_ when call_parts(true) writes them, ahead of the new text.
    calls_.flush(sink);
    calls_.closed();
    add(call_parts(true));
  }
  if (!c.reasoning.empty()) {
    std::string part;
    JsonWriter(part).begin_object().member("text", c.reasoning).member_bool("thought", true).end_object();
    add(part);
  }
  if (!c.content.empty()) {
    std::string part;
    JsonWriter(part).begin_object().member("text", c.content).end_object();
    add(part);
  }
  for (const ChunkToolCall& call : c.tool_calls) calls_.piece(call, sink);
  // A call is whole once another has begun.
  add(call_parts(false));
  // Kept for finish, since held calls may still have to go out before the last response; a later
  // reason replaces it.
  if (c.finish_reason) finish_reason_ = *c.finish_reason;
  if (!parts.empty()) emit(out, parts, false);
}

// Sends a last response even when no calls are left, because it carries the finish reason and
// usage. After fail or an earlier finish it does nothing.
void StreamTranslator::finish(std::string& out) {
  if (closed_) return;
  CallSink sink(*this);
  calls_.flush(sink);
  calls_.closed();
  const std::string parts = call_parts(true);
  emit(out, parts, true);
  close_array(out);
}

// Marks the stream closed in both forms, but only the array form needs closing text: "[]" if
// nothing was opened, so the body is still valid JSON.
void StreamTranslator::close_array(std::string& out) {
  closed_ = true;
  if (form_ != StreamForm::JsonArray) return;
  out += opened_ ? "]" : "[]";
  opened_ = true;
}

// The error becomes the final event or array element, with code 500 and status INTERNAL. Calls
// still held are not written, and closing here turns a later finish into a no-op.
void StreamTranslator::fail(std::string_view message, std::string& out) {
  if (closed_) return;
  const std::string body = error_body(500, message);
  if (form_ == StreamForm::Events) {
    out += "data: ";
    out += body;
    out += "\r\n\r\n";
  } else {
    out += opened_ ? ",\r\n" : "[";
    opened_ = true;
    out += body;
  }
  close_array(out);
}

}  // namespace corvanth::api::gemini
