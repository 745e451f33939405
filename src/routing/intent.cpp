// The classifier scans the text once. A 15-bit hash of each three-byte window
// (letters hash the same in either case) selects the few keywords that could
// start there; those are compared in full. The scan stops early once a
// keyword of the first group tested is found.
#include "routing/intent.hpp"

#include <unicode/ucasemap.h>

#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace corvanth::routing {
namespace {

struct Group {
  Intent intent;
  float confidence;
  std::vector<std::string_view> keywords;
};

// In test order.
const std::array<Group, 8>& groups() {
  static const std::array<Group, 8> g = {{
      {Intent::Shell, 0.8f,
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta, 0.9f,
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {Intent::SimpleCode, 0.7f,
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does",
        "help me ", "one-liner", "shorten", "simplify"}},
      {Intent::Debug, 0.75f,
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {Intent::Vision, 0.8f,
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {Intent::Review, 0.7f,
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {Intent::Architecture, 0.7f,
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "}},
      {Intent::Exploration, 0.7f,
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  }};
  return g;
}

constexpr std::size_t kHashBits = 15;

inline std::uint32_t hash3(const unsigned char* p) {
  return (std::uint32_t{p[0] & 0x1fu} << 10) | (std::uint32_t{p[1] & 0x1fu} << 5) | (p[2] & 0x1fu);
}

struct Candidate {
  std::string_view keyword;
  std::uint8_t group;
};

class Matcher {
 public:
  Matcher() {
    const auto& g = groups();
    for (std::size_t gi = 0; gi < g.size(); ++gi) {
      for (std::string_view k : g[gi].keywords) {
        const auto h = hash3(reinterpret_cast<const unsigned char*>(k.data()));
        filter_.set(h);
        buckets_[h].push_back(Candidate{k, static_cast<std::uint8_t>(gi)});
      }
    }
  }

  // The index (test order) of the first group with a keyword in `text`, or
  // groups().size(). With `fold`, ASCII letters of the text match either case.
  std::size_t first_group(std::string_view text, bool fold) const {
    const std::size_t none = groups().size();
    std::size_t best = none;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n < 3) return best;
    // Rolling form of hash3 over the window p[i..i+2].
    std::uint32_t h = ((p[0] & 0x1fu) << 5) | (p[1] & 0x1fu);
    for (std::size_t i = 0; i + 3 <= n; ++i) {
      h = ((h << 5) | (p[i + 2] & 0x1fu)) & ((1u << kHashBits) - 1);
      if (!filter_.test(h)) [[likely]] continue;
      for (const Candidate& c : buckets_[h]) {
        if (c.group >= best || c.keyword.size() > n - i) continue;
        if (fold ? folded_equal(p + i, c.keyword) : std::memcmp(p + i, c.keyword.data(), c.keyword.size()) == 0) {
          best = c.group;
          if (best == 0) return 0;
        }
      }
    }
    return best;
  }

 private:
  static bool folded_equal(const unsigned char* p, std::string_view keyword) {
    for (std::size_t k = 0; k < keyword.size(); ++k) {
      unsigned char c = p[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c | 0x20);
      if (c != static_cast<unsigned char>(keyword[k])) return false;
    }
    return true;
  }

  std::bitset<std::size_t{1} << kHashBits> filter_;
  std::array<std::vector<Candidate>, std::size_t{1} << kHashBits> buckets_;
};

const Matcher& matcher() {
  static const Matcher m;
  return m;
}

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x80) == 0;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ICU's case map for the root locale, one per thread (it is not shared).
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(U_FAILURE(status) ? nullptr : m,
                                                                &ucasemap_close);
  }();
  return map.get();
}

// Appends the lower-cased form of `s` (full Unicode rules) to `out`.
void append_icu_lower(std::string& out, std::string_view s) {
  UCaseMap* map = case_map();
  if (map == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
    out.append(s);
    return;
  }
  const std::size_t at = out.size();
  std::size_t room = s.size() + s.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + room);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data() + at, static_cast<int32_t>(room), s.data(),
                                           static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      room = static_cast<std::size_t>(n);
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(at + static_cast<std::size_t>(n));
    return;
  }
  out.resize(at);
  out.append(s);
}

void append_ascii_lower(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  for (std::size_t k = at; k < out.size(); ++k) {
    const char c = out[k];
    out[k] = static_cast<char>(c + ((c >= 'A' && c <= 'Z') ? 0x20 : 0));
  }
}

// Full Unicode lower-casing (root locale, final sigma included). The only
// context rule of the root locale, final sigma, never looks across ASCII
// white space, so words without non-ASCII bytes are lowered by a plain ASCII
// fold and only the words that hold non-ASCII text go through ICU.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // The next non-ASCII byte, and the white-space-delimited word around it.
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j == n) {
      append_ascii_lower(out, s.substr(i));
      break;
    }
    std::size_t word_start = j;
    while (word_start > i && !is_ascii_space(static_cast<unsigned char>(s[word_start - 1]))) --word_start;
    append_ascii_lower(out, s.substr(i, word_start - i));
    std::size_t word_end = j;
    while (word_end < n && !is_ascii_space(static_cast<unsigned char>(s[word_end]))) ++word_end;
    append_icu_lower(out, s.substr(word_start, word_end - word_start));
    i = word_end;
  }
  return out;
}

// Agents' context tags, as their clients send them.
constexpr std::string_view kContextTags[] = {
    "system-reminder",      // Claude Code: reminders, CLAUDE.md, the todo list, hook output
    "environment_context",  // Codex: working folder, shell, sandbox and approval policy
    "user_instructions",    // Codex: AGENTS.md
    "environment_details",  // Cline: open tabs, folder listing, time
    "current_datetime",     // GitHub Copilot CLI: the time of the turn
    "session_context",      // Gemini CLI: date, system, folders and their listing, before the first prompt
};

bool is_name_end(char c) { return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tag whose opening element starts at `p` ('<' at p[0]), and the end of
// that element (one past its '>'); none when it is not an injected tag.
std::optional<std::pair<std::string_view, std::size_t>> context_open(std::string_view text, std::size_t p) {
  const std::string_view rest = text.substr(p + 1);
  for (std::string_view tag : kContextTags) {
    if (rest.size() <= tag.size() || rest.substr(0, tag.size()) != tag || !is_name_end(rest[tag.size()])) continue;
    const std::size_t close = text.find('>', p + 1 + tag.size());
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{tag, close + 1};
  }
  return std::nullopt;
}

IntentClassification result_of(std::size_t group) {
  const auto& g = groups();
  if (group >= g.size()) return IntentClassification{};
  return IntentClassification{g[group].intent, g[group].confidence};
}

}  // namespace

std::span<const std::string_view> injected_context_tags() { return kContextTags; }

std::string_view without_injected_context(std::string_view text, std::string& scratch) {
  std::size_t copied = 0;  // text before it is in scratch (when `changed`)
  bool changed = false;
  std::size_t at = text.find('<');
  while (at != std::string_view::npos) {
    std::size_t next = at + 1;
    if (auto open = context_open(text, at)) {
      const auto [tag, body] = *open;
      std::string closing;
      closing.reserve(tag.size() + 3);
      closing.append("</").append(tag).push_back('>');
      const std::size_t end = text.find(closing, body);
      if (end != std::string_view::npos) {
        if (!changed) {
          scratch.clear();
          changed = true;
        }
        scratch.append(text.substr(copied, at - copied));
        copied = end + closing.size();
        next = copied;
      }
    }
    at = text.find('<', next);
  }
  if (!changed) return text;
  scratch.append(text.substr(copied));
  // Nothing but white space left: the person wrote nothing.
  if (scratch.find_first_not_of(" \t\r\n") == std::string::npos) scratch.clear();
  return scratch;
}

std::string_view intent_name(Intent i) {
  switch (i) {
    case Intent::Shell: return "SHELL";
    case Intent::SimpleCode: return "SIMPLE_CODE";
    case Intent::Debug: return "DEBUG";
    case Intent::Architecture: return "ARCHITECTURE";
    case Intent::Exploration: return "EXPLORATION";
    case Intent::Review: return "REVIEW";
    case Intent::Meta: return "META";
    case Intent::Vision: return "VISION";
    case Intent::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

bool intent_in_list(const std::vector<std::string>& names, Intent i) {
  const std::string_view want = intent_name(i);
  for (const std::string& n : names) {
    if (n.size() != want.size()) continue;
    bool equal = true;
    for (std::size_t k = 0; k < n.size() && equal; ++k) {
      unsigned char c = static_cast<unsigned char>(n[k]);
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 0x20);
      equal = c == static_cast<unsigned char>(want[k]);
    }
    if (equal) return true;
  }
  return false;
}

IntentClassification classify_intent(const std::vector<api::ChatMessage>& messages) {
  const api::ChatMessage* user = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == api::Role::User) {
      user = &*it;
      break;
    }
  }
  if (user == nullptr) return IntentClassification{};
  const Matcher& m = matcher();
  std::string scratch;
  if (const auto* whole = std::get_if<std::string>(&user->content)) {
    const std::string_view text = without_injected_context(*whole, scratch);
    if (text.empty()) return IntentClassification{};
    // ASCII text lower-cases to itself with letters folded: scan it in place.
    if (is_ascii(text)) return result_of(m.first_group(text, true));
    return result_of(m.first_group(to_lower(text), false));
  }
  const auto* parts = std::get_if<std::vector<api::ContentPart>>(&user->content);
  if (parts == nullptr || parts->empty()) return IntentClassification{};
  const std::string joined = api::content_text(user->content);
  return result_of(m.first_group(without_injected_context(joined, scratch), false));
}

}  // namespace corvanth::routing
