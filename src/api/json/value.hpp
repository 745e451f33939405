// api/json/value.hpp: a generic JSON value. Numbers keep their kind (u64 for
// non-negative integer literals that fit, i64 for negative ones that fit, f64
// for the rest); objects keep their members sorted by key in byte order, a
// repeated key keeping its last value. Plain data; no sharing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvanth::api {

struct JsonMember;
class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;  // sorted by key, keys unique

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, JsonArray, JsonObject>;

  // Defined below, once JsonMember is complete. Implicit on purpose.
  JsonValue();
  JsonValue(std::nullptr_t);       // NOLINT
  JsonValue(bool b);               // NOLINT
  JsonValue(std::uint64_t u);      // NOLINT
  JsonValue(std::int64_t i);       // NOLINT
  JsonValue(double d);             // NOLINT
  JsonValue(std::string s);        // NOLINT
  JsonValue(const char* s);        // NOLINT
  JsonValue(JsonArray a);          // NOLINT
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();
  // Sorts the members and drops all but the last of each key.
  static JsonValue object(JsonObject members);

  bool is_null() const;
  template <class T>
  const T* get_if() const;
  template <class T>
  T* get_if();
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // The member `key` of an object, or nullptr.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key) { return const_cast<JsonValue*>(std::as_const(*this).find(key)); }

  bool operator==(const JsonValue& other) const;

 private:
  Storage v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue::JsonValue() : v_(nullptr) {}
inline JsonValue::JsonValue(std::nullptr_t) : v_(nullptr) {}
inline JsonValue::JsonValue(bool b) : v_(b) {}
inline JsonValue::JsonValue(std::uint64_t u) : v_(u) {}
inline JsonValue::JsonValue(std::int64_t i) : v_(i) {}
inline JsonValue::JsonValue(double d) : v_(d) {}
inline JsonValue::JsonValue(std::string s) : v_(std::move(s)) {}
inline JsonValue::JsonValue(const char* s) : v_(std::string(s)) {}
inline JsonValue::JsonValue(JsonArray a) : v_(std::move(a)) {}
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;
inline bool JsonValue::is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
template <class T>
const T* JsonValue::get_if() const {
  return std::get_if<T>(&v_);
}
template <class T>
T* JsonValue::get_if() {
  return std::get_if<T>(&v_);
}

// Sorts members by key in byte order; of equal keys the last one stays.
void normalize_members(JsonObject& members);

// Compact JSON text of a value, appended to `out`.
void write_json(std::string& out, const JsonValue& value);
std::string to_json(const JsonValue& value);

}  // namespace corvanth::api
