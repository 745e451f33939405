// api/chat/access.hpp: mapping a generic JSON value member by member, as the
// dialect readers do: typed access that refuses, with the member's path
// ("messages[2].content"), what does not fit; and the lenient lookups the
// answer writers use. Internal to api/.
#pragma once
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/chat/request.hpp"
#include "api/json/value.hpp"
#include "api/json/writer.hpp"

namespace corvanth::api::access {

// Where a value sits in the document ("messages[2].content"), written out
// only when a refusal names it. A path points at its parent: it lives no
// longer than the parent it was made from (made in a call's arguments, or a
// local made from a parameter).
class Path {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  Path() = default;
  Path(const char* key) : key_(key) {}  // NOLINT: a top-level member by name
  Path(std::string_view key) : key_(key) {}  // NOLINT
  Path(const Path* parent, std::string_view key, std::size_t index) : parent_(parent), key_(key), index_(index) {}
  std::string str() const {
    std::string out = parent_ != nullptr ? parent_->str() : std::string();
    if (!key_.empty()) {
      if (!out.empty()) out += '.';
      out += key_;
    }
    if (index_ != kNone) out += fmt::format("[{}]", index_);
    return out;
  }
  const Path* parent() const { return parent_; }
  std::string_view key() const { return key_; }
  std::size_t index() const { return index_; }

 private:
  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = kNone;
};

inline Path at(const Path& parent, std::string_view key) { return Path(&parent, key, Path::kNone); }
// A list's element; the list's own node takes the index when it has none.
inline Path at(const Path& list, std::size_t index) {
  return list.index() == Path::kNone ? Path(list.parent(), list.key(), index) : Path(&list, {}, index);
}

struct Refusal {
  std::string path;
  std::string message;
};

[[noreturn]] inline void refuse(const Path& path, std::string message) { throw Refusal{path.str(), std::move(message)}; }

inline std::string_view kind_name(const JsonValue& v) {
  switch (v.storage().index()) {
    case 0: return "null";
    case 1: return "a boolean";
    case 2:
    case 3:
    case 4: return "a number";
    case 5: return "a string";
    case 6: return "a list";
    default: return "an object";
  }
}

[[noreturn]] inline void wrong(const Path& path, const JsonValue& v, std::string_view want) {
  refuse(path, fmt::format("expected {}, found {}", want, kind_name(v)));
}

inline const std::string& text_of(const JsonValue& v, const Path& path) {
  const auto* s = v.get_if<std::string>();
  if (s == nullptr) wrong(path, v, "a string");
  return *s;
}

inline const JsonArray& list_of(const JsonValue& v, const Path& path) {
  const auto* a = v.get_if<JsonArray>();
  if (a == nullptr) wrong(path, v, "a list");
  return *a;
}

inline void require_object(const JsonValue& v, const Path& path) {
  if (v.get_if<JsonObject>() == nullptr) wrong(path, v, "an object");
}

// The member, or nullptr when it is absent or null.
inline const JsonValue* member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

inline const JsonValue& required(const JsonValue& object, std::string_view key, const Path& path) {
  const JsonValue* v = member(object, key);
  if (v == nullptr) refuse(at(path, key), "field required");
  return *v;
}

inline double number_of(const JsonValue& v, const Path& path) {
  if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v.get_if<double>()) return *d;
  wrong(path, v, "a number");
}

// A number that a float holds: past the float range it would become
// infinite (and then be written as null).
inline float float_of(const JsonValue& v, const Path& path) {
  const double d = number_of(v, path);
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    wrong(path, v, "a number within the range of a float");
  }
  return static_cast<float>(d);
}

// Lenient lookups, for reading answers rather than requests: a member of
// another type counts as absent.
inline const std::string* string_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  return m == nullptr ? nullptr : m->get_if<std::string>();
}
// The object's member as an unsigned integer; none when the object, or
// such a member, is absent.
inline std::optional<std::uint64_t> optional_count(const JsonValue* object, std::string_view key) {
  const JsonValue* m = object == nullptr ? nullptr : object->find(key);
  const auto* n = m == nullptr ? nullptr : m->get_if<std::uint64_t>();
  if (n == nullptr) return std::nullopt;
  return *n;
}
// 0 where optional_count gives none.
inline std::uint64_t count_member(const JsonValue* object, std::string_view key) {
  return optional_count(object, key).value_or(0);
}

// A tool call of a completion's message: its id (none when it came
// without), its function's name ("" when absent) and arguments ("{}" when
// absent). Views into the completion.
struct AnswerCall {
  const std::string* id;
  std::string_view name;
  std::string_view arguments;
};

// What every dialect writes back of a chat completion: its first choice
// (`choices[0]`) and message, read once. Views into the completion, which
// must outlive it.
struct Completion {
  const JsonValue& choice;
  const std::string* id;        // the completion's, none when absent
  const std::string* model;     // none when absent
  std::string_view finish;      // "stop" when absent
  std::string_view reasoning;   // `reasoning_content`; empty: none
  std::string_view text;        // `content`; empty: none
  std::vector<AnswerCall> calls;  // those with a `function`, in order
  TokenUsage usage;  // as the completion told it
};
// None when the value is not a completion (no first choice with a message
// object).
std::optional<Completion> read_completion(const JsonValue& completion);

// A tool call's arguments (a JSON text) written as the object they hold;
// {} when they are not a JSON object.
void write_arguments_object(JsonWriter& j, std::string_view arguments);

// What an upstream's failed answer says, in whatever shape it came:
// `error.message`, an `error` string, a top-level `message`, else its first
// 2,000 bytes with non-ASCII bytes as '?' ("upstream error" when empty).
std::string upstream_error_message(std::string_view body);

// Runs a mapping; a refusal becomes a Data ReadError with its path.
template <class T, class F>
Result<T, ReadError> mapped(F&& map) {
  try {
    return map();
  } catch (const Refusal& r) {
    ReadError e;
    e.kind = ReadError::Kind::Data;
    e.path = r.path;
    e.message = r.message;
    return fail(std::move(e));
  }
}

}  // namespace corvanth::api::access
