// Writing chat completions back as Responses answers: the response object,
// the stream of typed events, and errors.
#include <algorithm>
#include <ctime>

#include <sys/mman.h>

#include <fmt/format.h>

#include "api/chat/data_lines.hpp"
#include "api/chat/access.hpp"
#include "api/chat/stream.hpp"
#include "api/json/writer.hpp"
#include "api/responses/responses.hpp"

namespace corvanth::api::responses {
namespace {

using access::count_member;
using access::string_member;

bool is_custom(const std::vector<std::string>& custom_tools, std::string_view name) {
  return std::find(custom_tools.begin(), custom_tools.end(), name) != custom_tools.end();
}

// Why an answer stopped short ("max_output_tokens"), or empty.
std::string_view incomplete_reason(std::string_view finish) {
  if (finish == "length") return "max_output_tokens";
  if (finish == "content_filter") return "content_filter";
  return {};
}

std::string item_id(std::string_view prefix, std::string_view id, std::size_t index) {
  std::string out(prefix);
  out += id;
  out += '_';
  out += std::to_string(index);
  return out;
}

// The item writers take their texts as JSON string literals (quoted and
// escaped): a stream escapes each delta once, as it goes out, and keeps that.
std::string json_string(std::string_view text) {
  std::string out;
  JsonWriter(out).string(text);
  return out;
}

// An assistant message; without `text`, its content is empty.
void write_message_item(JsonWriter& j, std::string_view id, std::string_view status, std::string_view text = {}) {
  j.begin_object().member("id", id).member("type", "message").member("status", status).member("role", "assistant");
  j.key("content").begin_array();
  if (!text.empty()) {
    j.begin_object().member("type", "output_text").key("text").raw(text).key("annotations").raw("[]").end_object();
  }
  j.end_array().end_object();
}

void write_reasoning_item(JsonWriter& j, std::string_view id, std::string_view text = {}) {
  j.begin_object().member("id", id).member("type", "reasoning").key("summary").raw("[]").key("content").begin_array();
  if (!text.empty()) j.begin_object().member("type", "reasoning_text").key("text").raw(text).end_object();
  j.end_array().end_object();
}

// A function_call, or a custom_tool_call with the freeform input.
void write_call_item(JsonWriter& j, bool custom, std::string_view id, std::string_view status, std::string_view call_id,
                     std::string_view name, std::string_view arguments_or_input) {
  j.begin_object().member("id", id).member("type", custom ? "custom_tool_call" : "function_call");
  j.member("status", status).member("call_id", call_id).member("name", name);
  j.key(custom ? "input" : "arguments").raw(arguments_or_input).end_object();
}

// `usage` as Responses writes it: the cache reads and writes inside
// input_tokens, the reasoning inside output_tokens; each member is
// required, so a count not known is 0.
void write_usage(JsonWriter& j, const TokenUsage& u) {
  const std::uint64_t input = u.input.value_or(0), output = u.output.value_or(0);
  j.key("usage").begin_object().member_u64("input_tokens", input);
  j.key("input_tokens_details").begin_object().member_u64("cached_tokens", u.cache_read.value_or(0));
  j.member_u64("cache_write_tokens", u.cache_write.value_or(0)).end_object();
  j.member_u64("output_tokens", output);
  j.key("output_tokens_details").begin_object().member_u64("reasoning_tokens", u.reasoning.value_or(0)).end_object();
  j.member_u64("total_tokens", input + output).end_object();
}

struct Head {
  std::string_view id;
  std::uint64_t created_at;
  std::string_view model;
};

// A response object up to its output list, which the caller writes. A failed
// response carries its error's message.
void begin_response(JsonWriter& j, const Head& head, std::string_view status, std::string_view finish,
                    std::string_view error = {}) {
  j.begin_object().member("id", head.id).member("object", "response").member_u64("created_at", head.created_at);
  j.member("status", status).key("error");
  if (error.empty()) {
    j.null();
  } else {
    j.begin_object().member("code", "server_error").member("message", error).end_object();
  }
  j.key("incomplete_details");
  const std::string_view reason = incomplete_reason(finish);
  if (reason.empty()) {
    j.null();
  } else {
    j.begin_object().member("reason", reason).end_object();
  }
  j.key("instructions").null().member("model", head.model).key("output");
}

// After the output list: the fixed members and the usage (null when none).
void end_response(JsonWriter& j, const std::optional<TokenUsage>& usage) {
  j.member_bool("parallel_tool_calls", true).member("tool_choice", "auto").key("tools").raw("[]");
  j.member_bool("store", false);
  if (usage) {
    write_usage(j, *usage);
  } else {
    j.key("usage").null();
  }
  j.key("metadata").raw("{}").end_object();
}

std::string_view status_for(std::string_view finish) { return incomplete_reason(finish).empty() ? "completed" : "incomplete"; }

// Reserves room for `more` bytes; a large buffer is asked to be backed by
// huge pages, so that filling it costs a few page faults rather than
// thousands.
void reserve_large(std::string& s, std::size_t more) {
  s.reserve(s.size() + more);
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (s.capacity() < 2 * kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t from = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (at + s.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

std::string error_body(int status, std::string_view message, std::optional<std::string_view> param,
                       std::optional<std::string_view> code) {
  std::string out;
  JsonWriter j(out);
  j.begin_object().key("error").begin_object().member("message", message);
  j.member("type", status >= 500 ? "server_error" : "invalid_request_error").key("param");
  if (param) {
    j.string(*param);
  } else {
    j.null();
  }
  j.key("code");
  if (code) {
    j.string(*code);
  } else {
    j.null();
  }
  j.end_object().end_object();
  return out;
}

std::optional<std::string> write_responses_answer(std::string_view chat_body, const AnswerContext& asked) {
  auto parsed = read_json(chat_body);
  const auto c = parsed ? access::read_completion(*parsed) : std::nullopt;
  if (!c) return std::nullopt;

  const std::string id = c->id != nullptr ? *c->id : std::string("corvanth");
  const JsonValue* created = parsed->find("created");
  const auto* created_at = created == nullptr ? nullptr : created->get_if<std::uint64_t>();

  std::string out;
  out.reserve(chat_body.size() + 512);
  JsonWriter j(out);
  const std::string response_id = "resp_" + id;
  begin_response(j,
                 Head{response_id, created_at != nullptr ? *created_at : static_cast<std::uint64_t>(std::time(nullptr)),
                      c->model != nullptr ? std::string_view(*c->model) : asked.model},
                 status_for(c->finish), c->finish);
  j.begin_array();
  std::size_t index = 0;
  if (!c->reasoning.empty()) write_reasoning_item(j, item_id("rs_", id, index++), json_string(c->reasoning));
  if (!c->text.empty()) write_message_item(j, item_id("msg_", id, index++), "completed", json_string(c->text));
  for (const access::AnswerCall& call : c->calls) {
    const bool custom = is_custom(asked.custom_tools, call.name);
    const std::string cid = call.id != nullptr ? *call.id : item_id("call_", id, index);
    write_call_item(j, custom, item_id(custom ? "ctc_" : "fc_", id, index++), "completed", cid, call.name,
                    json_string(custom ? freeform_input(call.arguments) : std::string(call.arguments)));
  }
  j.end_array();
  end_response(j, c->usage);
  return out;
}

TokenUsage answer_usage(std::string_view body) {
  auto usage = read_document_usage(body, kResponsesUsage);
  if (!usage) return {};
  return *usage;
}

bool event_usage(std::string_view payload, TokenUsage& u) {
  // Only the events that end a response carry its usage; the others are
  // passed over without reading them.
  const std::size_t type = payload.find("\"type\"");
  if (type == std::string_view::npos) return false;
  const std::string_view rest = payload.substr(type, 40);
  if (rest.find("\"response.completed\"") == std::string_view::npos &&
      rest.find("\"response.incomplete\"") == std::string_view::npos &&
      rest.find("\"response.failed\"") == std::string_view::npos) {
    return false;
  }
  auto parsed = read_json(payload);
  if (!parsed) return false;
  const JsonValue* response = parsed->find("response");
  const JsonValue* usage = response == nullptr ? nullptr : response->find("usage");
  if (usage != nullptr && usage->get_if<JsonObject>() != nullptr) u = read_usage(*response, kResponsesUsage);
  return true;
}

// ---- the stream

StreamTranslator::StreamTranslator(const AnswerContext& asked)
    : ChunkTranslator(asked.max_held), custom_tools_(asked.custom_tools) {
  model_ = asked.model;
}

void StreamTranslator::drop_held() {
  // response.failed lists no output.
  output_.clear();
  output_.shrink_to_fit();
  custom_input_.clear();
  item_ = Item::None;
}

void StreamTranslator::begin_event(std::string& out, std::string_view name) {
  out += "event: ";
  out += name;
  out += "\ndata: {\"type\":\"";
  out += name;
  out += "\",\"sequence_number\":";
  JsonWriter(out).u64(sequence_++);
}

namespace {

// A writer of the members after an event's type and sequence number: it
// starts as if a member was written, so that the first one gets its comma.
JsonWriter members(std::string& out) {
  JsonWriter j(out);
  j.raw("");
  return j;
}

void end_event(std::string& out) { out += "}\n\n"; }

}  // namespace

void StreamTranslator::write_response(std::string& out, std::string_view status, std::string_view error) {
  const std::string response_id = "resp_" + id_;
  JsonWriter j = members(out);
  j.key("response");
  begin_response(j, Head{response_id, created_at_, model_}, status, error.empty() ? finish_reason_ : "", error);
  // The done items: an open one (the stream broke off) is not listed.
  std::string_view done = output_;
  if (item_ != Item::None && item_ != Item::Custom) done = done.substr(0, item_start_ == 0 ? 0 : item_start_ - 1);
  j.begin_array().raw(done).end_array();
  end_response(j, usage());
}

void StreamTranslator::start(std::string& out) {
  if (started_) return;
  started_ = true;
  if (id_.empty()) id_ = "corvanth";
  // The upstream's time, as for a whole answer; else now.
  created_at_ = created_.value_or(static_cast<std::uint64_t>(std::time(nullptr)));
  for (std::string_view name : {"response.created", "response.in_progress"}) {
    begin_event(out, name);
    write_response(out, "in_progress", {});
    end_event(out);
  }
}

void StreamTranslator::open(Item kind, std::string& out, std::string_view call_id, std::string_view name) {
  close(out);
  item_ = kind;
  custom_input_.clear();
  call_id_ = call_id;
  name_ = name;
  switch (kind) {
    case Item::Reasoning: item_id_ = item_id("rs_", id_, output_index_); break;
    case Item::Message: item_id_ = item_id("msg_", id_, output_index_); break;
    case Item::Function: item_id_ = item_id("fc_", id_, output_index_); break;
    case Item::Custom: item_id_ = item_id("ctc_", id_, output_index_); break;
    case Item::None: return;
  }
  begin_event(out, "response.output_item.added");
  JsonWriter j = members(out);
  j.member_u64("output_index", output_index_).key("item");
  if (kind == Item::Reasoning) {
    write_reasoning_item(j, item_id_);
  } else if (kind == Item::Message) {
    write_message_item(j, item_id_, "in_progress");
  } else {
    write_call_item(j, kind == Item::Custom, item_id_, "in_progress", call_id_, name_, "\"\"");
  }
  end_event(out);
  // The fixed parts of the item's delta events.
  std::string_view delta_name;
  switch (kind) {
    case Item::Reasoning: delta_name = "response.reasoning_text.delta"; break;
    case Item::Message: delta_name = "response.output_text.delta"; break;
    case Item::Function: delta_name = "response.function_call_arguments.delta"; break;
    case Item::Custom:
    case Item::None: break;
  }
  delta_head_ = fmt::format("event: {0}\ndata: {{\"type\":\"{0}\",\"sequence_number\":", delta_name);
  delta_ids_ = ",\"item_id\":" + json_string(item_id_) + ",\"output_index\":" + std::to_string(output_index_);
  if (kind == Item::Reasoning || kind == Item::Message) delta_ids_ += ",\"content_index\":0";
  delta_ids_ += ",\"delta\":";
  delta_tail_ = kind == Item::Message ? ",\"logprobs\":[]}\n\n" : "}\n\n";
  if (kind == Item::Reasoning || kind == Item::Message) {
    begin_event(out, "response.content_part.added");
    JsonWriter p = members(out);
    p.member("item_id", item_id_).member_u64("output_index", output_index_).member_u64("content_index", 0);
    p.key("part").raw(kind == Item::Message ? R"({"type":"output_text","text":"","annotations":[]})"
                                            : R"({"type":"reasoning_text","text":""})");
    end_event(out);
  }
  // The item as the final output lists it, up to its text's opening quote;
  // the deltas' text follows as it goes out. A custom tool call is written
  // whole when it closes.
  if (kind == Item::Custom) return;
  if (!output_.empty()) output_ += ',';
  item_start_ = output_.size();
  output_ += "{\"id\":";
  output_ += json_string(item_id_);
  if (kind == Item::Message) {
    output_ += R"(,"type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":)";
  } else if (kind == Item::Reasoning) {
    output_ += R"(,"type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":)";
  } else {
    output_ += R"(,"type":"function_call","status":"completed","call_id":)";
    output_ += json_string(call_id_);
    output_ += ",\"name\":";
    output_ += json_string(name_);
    output_ += ",\"arguments\":";
  }
  text_start_ = output_.size();
  output_ += '"';
}

void StreamTranslator::close(std::string& out) {
  if (item_ == Item::None) return;
  auto head = [&](std::string_view name) {
    begin_event(out, name);
    JsonWriter j = members(out);
    j.member("item_id", item_id_).member_u64("output_index", output_index_);
    return j;
  };
  if (item_ == Item::Custom) {
    if (!output_.empty()) output_ += ',';
    item_start_ = output_.size();
    const std::string input = json_string(freeform_input(custom_input_));
    if (input != "\"\"") {
      head("response.custom_tool_call_input.delta").key("delta").raw(input);
      end_event(out);
    }
    head("response.custom_tool_call_input.done").key("input").raw(input);
    end_event(out);
    JsonWriter item(output_);
    write_call_item(item, true, item_id_, "completed", call_id_, name_, input);
  } else {
    output_ += '"';
    // The item's text (or arguments) as a JSON string, where the final
    // output holds it; written out before the output grows again.
    const std::string_view text = std::string_view(output_).substr(text_start_);
    out.reserve(out.size() + 3 * (output_.size() - item_start_) + 1024);
    if (item_ == Item::Function) {
      head("response.function_call_arguments.done").member("name", name_).key("arguments").raw(text);
      end_event(out);
      output_ += '}';
    } else {
      const bool message = item_ == Item::Message;
      head(message ? "response.output_text.done" : "response.reasoning_text.done")
          .member_u64("content_index", 0)
          .key("text")
          .raw(text);
      if (message) out += ",\"logprobs\":[]";
      end_event(out);
      JsonWriter part = head("response.content_part.done");
      part.member_u64("content_index", 0).key("part").begin_object();
      part.member("type", message ? "output_text" : "reasoning_text").key("text").raw(text);
      if (message) part.key("annotations").raw("[]");
      part.end_object();
      end_event(out);
      output_ += message ? R"(,"annotations":[]}]})" : "}]}";
    }
  }
  begin_event(out, "response.output_item.done");
  members(out).member_u64("output_index", output_index_).key("item").raw(std::string_view(output_).substr(item_start_));
  end_event(out);
  if (item_ == Item::Function || item_ == Item::Custom) calls_.closed();
  item_ = Item::None;
  custom_input_.clear();
  ++output_index_;
}

// The most frequent events: their fixed parts written as they are. The item
// keeps each delta as escaped here.
void StreamTranslator::delta(std::string& out, std::string_view text) {
  out += delta_head_;
  JsonWriter(out).u64(sequence_++);
  out += delta_ids_;
  const std::size_t from = out.size();
  JsonWriter(out).string(text);
  const std::size_t n = out.size() - from - 2;
  if (output_.capacity() - output_.size() < n) reserve_large(output_, std::max(n, output_.size()));
  output_.append(out, from + 1, n);
  out += delta_tail_;
}

// The calls' items, as the call order tells them.
struct StreamTranslator::CallSink final : ToolCallOrder::Sink {
  StreamTranslator& t;
  std::string& out;
  CallSink(StreamTranslator& translator, std::string& o) : t(translator), out(o) {}
  void open_call(const std::optional<std::string>& id, std::string_view name) override {
    t.close(out);
    // A call without an id gets one of its own, from its item's index.
    const std::string call_id = id ? *id : item_id("call_", t.id_, t.output_index_);
    t.open(is_custom(t.custom_tools_, name) ? Item::Custom : Item::Function, out, call_id, name);
  }
  void call_arguments(std::string_view text) override {
    if (t.item_ == Item::Function) {
      t.delta(out, text);
    } else {
      t.custom_input_ += text;  // the freeform input is told whole at the call's end
    }
  }
};

void StreamTranslator::on_chunk(StreamChunk& c, std::string& out) {
  CallSink sink(*this, out);
  if (!c.reasoning.empty()) {
    calls_.flush(sink);
    if (item_ != Item::Reasoning) open(Item::Reasoning, out);
    delta(out, c.reasoning);
  }
  if (!c.content.empty()) {
    calls_.flush(sink);
    if (item_ != Item::Message) open(Item::Message, out);
    delta(out, c.content);
  }
  // A call's first piece names it and opens its item; later pieces carry
  // more of its arguments (see ToolCallOrder).
  for (const ChunkToolCall& call : c.tool_calls) calls_.piece(call, sink);
  if (c.finish_reason) finish_reason_ = *c.finish_reason;
}

void StreamTranslator::finish(std::string& out) {
  start(out);
  // Room for the open item's done events and the final response at once:
  // the open item's text goes out three more times, the whole output once.
  reserve_large(out, 3 * (output_.size() - item_start_) + output_.size() + 4096);
  CallSink sink(*this, out);
  calls_.flush(sink);
  close(out);
  const std::string_view status = status_for(finish_reason_);
  begin_event(out, status == "completed" ? "response.completed" : "response.incomplete");
  write_response(out, status, {});
  end_event(out);
}

void StreamTranslator::fail(std::string_view message, std::string& out) {
  start(out);
  begin_event(out, "response.failed");
  write_response(out, "failed", message);
  end_event(out);
}

}  // namespace corvanth::api::responses
