/*
 * Builds, searches, compares and prints JSON values held in a variant. An object is a flat vector
 * of members, which object() sorts and strips of repeated keys before storing it. find() relies on
 * that order for its binary search, and write_json() emits members just as they are stored,
 * recursing through nested arrays and objects into one shared output string.
 */
#include "api/json/value.hpp"

#include <algorithm>

#include "api/json/text.hpp"

namespace corvanth::api {

void normalize_members(JsonObject& members) {
  if (members.size() < 2) return;
  auto less = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
  if (members.size() <= 16) {
    // Objects are mostly small: an insertion sort, stable and without the
    // buffer stable_sort allocates.
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!less(members[i], members[i - 1])) continue;
      JsonMember m = std::move(members[i]);
      std::size_t j = i;
      // The strict comparison stops at an equal key, so duplicates keep their input order, which
      // the pass below needs to tell which came last.
      for (; j > 0 && less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Keep the last of each run of equal keys.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // With a=1, a=2, b=3, the first a is skipped, a=2 moves to slot 0, b=3 to slot 1, and the size
    // becomes 2.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    // Skipping the move when the slots coincide avoids a self-move, which could lose the member's
    // contents.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

JsonValue JsonValue::object(JsonObject members) {
  normalize_members(members);
  JsonValue v;
  v.v_ = std::move(members);
  return v;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* obj = get_if<JsonObject>();
  if (obj == nullptr) return nullptr;
  // Members edited through the mutable get_if() or storage() must be normalized again, or this
  // search can miss keys.
  auto it = std::lower_bound(obj->begin(), obj->end(), key,
                             [](const JsonMember& m, std::string_view k) { return m.key < k; });
  return it != obj->end() && it->key == key ? &it->value : nullptr;
}

// The variant compares kinds first, so an unsigned 1 and a double 1.0 are unequal.
bool JsonValue::operator==(const JsonValue& other) const {
  // NaN never comes from JSON text, so value equality is enough.
  return v_ == other.v_;
}

void write_json(std::string& out, const JsonValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          detail::append_u64(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          detail::append_i64(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          detail::append_f64(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          detail::append_string(out, v);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            write_json(out, v[i]);
          }
          out.push_back(']');
        } else {
          // JsonObject is the one alternative left here; a new Storage type needs its own branch
          // above.
          out.push_back('{');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            detail::append_string(out, v[i].key);
            out.push_back(':');
            write_json(out, v[i].value);
          }
          out.push_back('}');
        }
      },
      value.storage());
}

std::string to_json(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace corvanth::api
