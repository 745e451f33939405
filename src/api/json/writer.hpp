// api/json/writer.hpp: compact JSON written straight into a string. Objects
// and arrays are opened and closed in order; the writer places the commas.
// Strings and member names are escaped, numbers take their shortest exact
// form. It checks nothing: a caller that writes a key outside an object, or
// closes what it did not open, gets text that is not JSON.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json/text.hpp"
#include "api/json/value.hpp"

namespace corvanth::api {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }

  // A member name; the next call writes its value.
  JsonWriter& key(std::string_view k) {
    if (comma_) out_.push_back(',');
    detail::append_string(out_, k);
    out_.push_back(':');
    comma_ = false;
    return *this;
  }
  // A member name known to need no escaping (the writer's own names).
  JsonWriter& plain_key(std::string_view k) {
    if (comma_) out_.push_back(',');
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
    comma_ = false;
    return *this;
  }

  JsonWriter& string(std::string_view s) {
    separate();
    detail::append_string(out_, s);
    return *this;
  }
  // A string known to need no escaping (the writer's own words).
  JsonWriter& plain_string(std::string_view s) {
    separate();
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
    return *this;
  }
  JsonWriter& u64(std::uint64_t v) {
    separate();
    detail::append_u64(out_, v);
    return *this;
  }
  JsonWriter& i64(std::int64_t v) {
    separate();
    detail::append_i64(out_, v);
    return *this;
  }
  // A 32-bit float; a non-finite value is written as null.
  JsonWriter& f32(float v) {
    separate();
    detail::append_f32(out_, v);
    return *this;
  }
  // A 64-bit float; a non-finite value is written as null.
  JsonWriter& f64(double v) {
    separate();
    detail::append_f64(out_, v);
    return *this;
  }
  JsonWriter& boolean(bool v) { return raw(v ? "true" : "false"); }
  JsonWriter& null() { return raw("null"); }
  JsonWriter& value(const JsonValue& v) {
    separate();
    write_json(out_, v);
    return *this;
  }
  // JSON text the caller vouches for, written as one value.
  JsonWriter& raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
  }

  // Members in one call: key then value. Named per type, so that a string
  // literal never turns into a boolean.
  JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& member_u64(std::string_view k, std::uint64_t v) { return key(k).u64(v); }
  JsonWriter& member_bool(std::string_view k, bool v) { return key(k).boolean(v); }
  // A count, or null when it is unknown.
  JsonWriter& member_count(std::string_view k, std::optional<std::uint64_t> v) {
    key(k);
    return v ? u64(*v) : null();
  }

  std::string& out() { return out_; }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }
  JsonWriter& open(char c) {
    separate();
    out_.push_back(c);
    comma_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    out_.push_back(c);
    comma_ = true;
    return *this;
  }

  std::string& out_;
  bool comma_ = false;  // a value or member came before, at this level
};

}  // namespace corvanth::api
