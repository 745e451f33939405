// The request log's records: their JSON, the error summary of a refused or
// failed request, and a trace's end.
#include <ctime>

#include <fmt/format.h>

#include "api/json/read.hpp"
#include "api/json/writer.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"
#include "server/observe/observe.hpp"

namespace corvanth::server {

namespace {

// ---- the request log's JSON

void append_ms(std::string& out, std::uint64_t us) {
  // Integer division keeps all microsecond digits, and the zero padding keeps the decimal places
  // right: 1234567 us gives 1234.567 and 5 us gives 0.005. The result is a bare JSON number, which
  // write_record_json() inserts raw.
  fmt::format_to(std::back_inserter(out), "{}.{:03}", us / 1000, us % 1000);
}


}  // namespace

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats in UTC with milliseconds: 1700000000123 gives 2023-11-14T22:13:20.123Z. tm_year counts
// from 1900 and tm_mon from 0, hence the two additions.
std::string utc_time(std::int64_t unix_ms) {
  const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  // gmtime_r fills this call's own tm, where gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ms % 1000);
}

namespace {

// Writes an empty value as null, so a reader of the log cannot tell an empty string from one that
// was never set.
void string_or_null(api::JsonWriter& j, std::string_view key, std::string_view value) {
  j.plain_key(key);
  if (value.empty()) {
    j.null();
  } else {
    j.string(value);
  }
}

}  // namespace

void write_record_json(std::string& out, const RequestRecord& r) {
  api::JsonWriter j(out);
  j.begin_object().member_u64("id", r.id).member("time", utc_time(r.unix_ms));
  j.member("dialect", r.dialect).member("protocol", r.http2 ? "h2c" : "HTTP/1.1");
  string_or_null(j, "profile", r.profile);
  j.member("model", r.model);
  string_or_null(j, "intent", r.intent ? routing::intent_name(*r.intent) : std::string_view());
  j.plain_key("confidence").f32(r.confidence);
  j.member("route", route_name(r.route));
  string_or_null(j, "fallback", r.fallback == Fallback::None ? std::string_view() : fallback_name(r.fallback));
  string_or_null(j, "upstream", r.upstream);
  string_or_null(j, "answered_by", r.answered_by);
  // The member is left out, not written as an empty array, when there are no attempts;
  // pooled_call() is what adds them, with keys numbered from 1.
  if (!r.attempts.empty()) {
    j.plain_key("attempts").begin_array();
    for (const AttemptRecord& a : r.attempts) {
      j.begin_object().member("upstream", a.upstream).member_u64("key", a.key).plain_key("status");
      // An attempt without a status got no answer from the upstream, such as a failed connection.
      if (a.status) {
        j.u64(static_cast<std::uint64_t>(*a.status));
      } else {
        j.null();
      }
      j.member_u64("wait_ms", a.wait_ms).end_object();
    }
    j.end_array();
  }
  j.member_u64("status", static_cast<std::uint64_t>(r.status)).member_bool("stream", r.stream);
  j.member("ending", ending_name(r.ending));
  j.member_u64("input_tokens", r.input_tokens).member_u64("output_tokens", r.output_tokens);
  j.member_count("cache_read_tokens", r.cache_read_tokens).member_count("cache_write_tokens", r.cache_write_tokens);
  j.member_count("reasoning_tokens", r.reasoning_tokens);
  j.member_bool("tokens_estimated", r.tokens_estimated);
  j.plain_key("cost_usd");
  // An unknown cost is null, which keeps it apart from a known cost of 0.
  if (r.cost_usd) {
    j.f64(*r.cost_usd);
  } else {
    j.null();
  }
  std::string ms;
  for (auto [key, us] : {std::pair<std::string_view, std::uint64_t>{"ttfb_ms", r.ttfb_us},
                         {"total_ms", r.total_us}, {"gateway_ms", r.gateway_us}}) {
    ms.clear();
    append_ms(ms, us);
    j.plain_key(key).raw(ms);
  }
  j.member_u64("bytes", r.bytes);
  j.plain_key("error");
  // The code alone decides whether there is an error object: a message without a code would not be
  // logged.
  if (r.error_code.empty()) {
    j.null();
  } else {
    j.begin_object().member("code", r.error_code).member("message", r.error_message).end_object();
  }
  j.end_object();
}

namespace {

// Passes null through and turns a value that is not a string into null, so lookups can be chained
// without a check between them.
const std::string* text_of(const api::JsonValue* v) { return v == nullptr ? nullptr : v->get_if<std::string>(); }

// A reader's message quotes a string it did not expect (`invalid type:
// string "…"`), which may be the person's text: its content is left out.
std::string without_quoted_strings(std::string_view message) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t q; (q = message.find("string \"", at)) != std::string_view::npos;) {
    // Steps past the 8 bytes of the marker, opening quote included. The scan for the closing quote
    // then jumps two bytes at a backslash, so an escaped quote does not end the string.
    const std::size_t open = q + 8;
    std::size_t close = open;
    while (close < message.size() && message[close] != '"') close += message[close] == '\\' ? 2 : 1;
    // Copies up to and including the opening quote, then an ellipsis; the closing quote goes out
    // with the next copy. `string "bob", expected u64` becomes `string "…", expected u64`.
    out.append(message.substr(at, open - at)).append("\xe2\x80\xa6");
    // A trailing backslash can carry `close` one past the end, where substr() would throw. An
    // unterminated string loses everything after its opening quote.
    at = std::min(close, message.size());
  }
  out.append(message.substr(at));
  return out;
}

}  // namespace

// Understands an `error` object, an `error` that is plain text, and a top-level `message`. The
// code and message pointers refer into `parsed`, so it has to outlive their last use below.
ErrorSummary summarize_error(int status, std::string_view body) {
  ErrorSummary e;
  const std::string* code = nullptr;
  const std::string* message = nullptr;
  auto parsed = api::read_json(body);
  if (parsed) {
    const api::JsonValue* error = parsed->find("error");
    if (error != nullptr && error->get_if<api::JsonObject>() != nullptr) {
      code = text_of(error->find("code"));
      // A numeric code counts as missing: with code 429 and status "RESOURCE_EXHAUSTED" and no
      // type, the status becomes the code.
      if (code == nullptr) code = text_of(error->find("type"));
      if (code == nullptr) code = text_of(error->find("status"));
      message = text_of(error->find("message"));
    } else {
      message = text_of(error);
    }
    if (message == nullptr) message = text_of(parsed->find("message"));
  }
  e.code = code != nullptr && !code->empty() ? clean_utf8(*code, 64, true) : fmt::format("http_{}", status);
  // A body that is not JSON serves as the message itself, while JSON without a message leaves it
  // empty.
  e.message = message != nullptr ? clean_utf8(without_quoted_strings(*message), kMaxErrorMessage, true)
              : parsed            ? std::string()
                                  : clean_utf8(without_quoted_strings(body), kMaxErrorMessage, true);
  return e;
}

// Closes the timings just before the record is logged. With 1500 ms since the start and 1400 ms of
// them waited on upstreams, gateway_us is 100000.
void Trace::finish() {
  const Clock::time_point now = Clock::now();
  const auto us = [](Clock::duration d) {
    // Clamped at 0 because a negative duration would wrap to a huge unsigned number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
  };
  record.total_us = us(now - start);
  record.gateway_us = us(now - start - waited);
  // Zero means no first byte was timed, so the whole duration stands in for it.
  if (record.ttfb_us == 0) record.ttfb_us = record.total_us;
  // The record's time is therefore when the request ended, not when it came in.
  record.unix_ms = unix_ms_now();
}

}  // namespace corvanth::server
