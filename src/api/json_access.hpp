// api/json_access.hpp: mapping a generic JSON value member by member, as the
// dialect readers do: typed access that refuses, with the member's path
// ("messages[2].content"), what does not fit; and the lenient lookups the
// answer writers use. Internal to api/.
#pragma once
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/chat_request.hpp"
#include "api/json_value.hpp"

namespace corvanth::api::access {

struct Refusal {
  std::string path;
  std::string message;
};

[[noreturn]] inline void refuse(std::string path, std::string message) { throw Refusal{std::move(path), std::move(message)}; }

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

[[noreturn]] inline void wrong(const std::string& path, const JsonValue& v, std::string_view want) {
  refuse(path, fmt::format("expected {}, found {}", want, kind_name(v)));
}

inline const std::string& text_of(const JsonValue& v, const std::string& path) {
  const auto* s = v.get_if<std::string>();
  if (s == nullptr) wrong(path, v, "a string");
  return *s;
}

inline const JsonArray& list_of(const JsonValue& v, const std::string& path) {
  const auto* a = v.get_if<JsonArray>();
  if (a == nullptr) wrong(path, v, "a list");
  return *a;
}

inline void require_object(const JsonValue& v, const std::string& path) {
  if (v.get_if<JsonObject>() == nullptr) wrong(path, v, "an object");
}

// The member, or nullptr when it is absent or null.
inline const JsonValue* member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

inline const JsonValue& required(const JsonValue& object, std::string_view key, const std::string& path) {
  const JsonValue* v = member(object, key);
  if (v == nullptr) refuse(path.empty() ? std::string(key) : path + "." + std::string(key), "field required");
  return *v;
}

inline std::string at(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
inline std::string at(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

inline double number_of(const JsonValue& v, const std::string& path) {
  if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v.get_if<double>()) return *d;
  wrong(path, v, "a number");
}

// Lenient lookups, for reading answers rather than requests: a member of
// another type counts as absent.
inline const std::string* string_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  return m == nullptr ? nullptr : m->get_if<std::string>();
}
// 0 when the object, or its member as an unsigned integer, is absent.
inline std::uint64_t count_member(const JsonValue* object, std::string_view key) {
  if (object == nullptr) return 0;
  const JsonValue* m = object->find(key);
  const auto* n = m == nullptr ? nullptr : m->get_if<std::uint64_t>();
  return n == nullptr ? 0 : *n;
}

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
