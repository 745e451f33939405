/*
 * Compares two configurations and puts the differences into one line of text. Plain sections are
 * compared whole and named together in a first part; upstreams and profiles are matched by name,
 * each list adding at most one part of its own. The parts are then joined with "; ", as in
 * "server, cache changed; upstreams added x". For a profile whose key differs, just its name is
 * said.
 */
#include "config/changes.hpp"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/quoted.hpp"

namespace corvanth::config {
namespace {

// Linear in the entries: each list is indexed by name once (the first
// entry of a name counts, as lookups by name find it).
template <class T>
void by_name(const std::vector<T>& before, const std::vector<T>& after, std::string_view what,
             std::vector<std::string>& parts) {
  // The maps hold views of the names and pointers to the entries, so both lists must stay
  // unmodified while they are in use. emplace keeps the entry already there, which is what makes
  // the first of a name count.
  std::unordered_map<std::string_view, const T*> old_by_name, new_by_name;
  old_by_name.reserve(before.size());
  new_by_name.reserve(after.size());
  for (const T& b : before) old_by_name.emplace(b.name, &b);
  for (const T& a : after) new_by_name.emplace(a.name, &a);
  std::vector<std::string> added, removed, changed;
  for (const T& a : after) {
    // at() cannot throw, since every name in `after` was indexed above.
    if (new_by_name.at(a.name) != &a) continue;  // a later entry of the same name
    auto b = old_by_name.find(a.name);
    if (b == old_by_name.end()) {
      added.push_back(quoted_form(a.name));
    } else if (!(*b->second == a)) {
      changed.push_back(quoted_form(a.name));
    }
  }
  for (const T& b : before) {
    // The pointer test lets a name that occurs twice in `before` be reported as removed once.
    if (old_by_name.at(b.name) == &b && !new_by_name.contains(b.name)) removed.push_back(quoted_form(b.name));
  }
  std::vector<std::string> said;
  if (!added.empty()) said.push_back(fmt::format("added {}", fmt::join(added, ", ")));
  if (!removed.empty()) said.push_back(fmt::format("removed {}", fmt::join(removed, ", ")));
  if (!changed.empty()) said.push_back(fmt::format("changed {}", fmt::join(changed, ", ")));
  if (!said.empty()) parts.push_back(fmt::format("{} {}", what, fmt::join(said, ", ")));
}

}  // namespace

std::string describe_changes(const Config& before, const Config& after) {
  std::vector<std::string> sections;
  // Each section is compared by its own line, so a section added to Config goes unreported until
  // it gets one here.
  if (!(before.server == after.server)) sections.emplace_back("server");
  if (!(before.llm == after.llm)) sections.emplace_back("llm");
  if (!(before.routing == after.routing)) sections.emplace_back("routing");
  if (!(before.text_compression == after.text_compression)) sections.emplace_back("text_compression");
  if (!(before.image_pipeline == after.image_pipeline)) sections.emplace_back("image_pipeline");
  if (!(before.tool_execution == after.tool_execution)) sections.emplace_back("tool_execution");
  if (!(before.cache == after.cache)) sections.emplace_back("cache");
  if (!(before.logging == after.logging)) sections.emplace_back("logging");
  if (!(before.prices == after.prices)) sections.emplace_back("prices");
  std::vector<std::string> parts;
  if (!sections.empty()) parts.push_back(fmt::format("{} changed", fmt::join(sections, ", ")));
  by_name(before.upstreams, after.upstreams, "upstreams", parts);
  by_name(before.api_key_profiles, after.api_key_profiles, "api_key_profiles", parts);
  if (parts.empty()) return "no changes";
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace corvanth::config
