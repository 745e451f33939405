// Reading a YAML document into Config, as a strict typed reader does it:
// exact key names, exact scalar types (core schema), integers that must fit
// their width, duplicate keys refused in every mapping, unknown keys ignored.
// Every failure is a ParseError with the member path and the position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "common/url.hpp"
#include "config/config.hpp"
#include "config/yaml_tree.hpp"

namespace corvanth::config {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Style;

// How many nodes a walk may visit, aliases counted each time they are
// followed: bounds the expansion of documents built from nested aliases.
constexpr std::size_t kMaxVisits = 4'000'000;
// How deep the walk may go (only ignored subtrees nest without bound).
constexpr std::size_t kMaxDepth = 128;

enum class Type { Null, Bool, Int, Float, String };

// The outcome of resolve. An integer keeps its sign apart from its magnitude, so both
// 18446744073709551615 and -5 can be held and each reader decides what fits. The default type is
// String, which is what remains when no other type matches.
struct Scalar {
  Type type = Type::String;
  bool boolean = false;
  bool negative = false;
  bool overflow = false;  // an integer literal beyond 64 bits
  std::uint64_t magnitude = 0;
  double real = 0;
};

// An empty text fails, so a lone sign such as - is not taken for a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads an optional sign, then decimal, 0x hexadecimal or 0o octal digits. Returns false with out
// untouched when the text is no integer, so that resolve can go on to parse_float; a number that
// is too large still returns true, with overflow set.
bool parse_int(std::string_view s, Scalar& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned base = 10;
  // More than two characters are needed for a prefix to count: a bare 0x goes to the decimal
  // branch and fails there on the x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
    if (!all_of(digits, base == 16 ? is_hex : is_oct)) return false;
  } else {
    if (!all_of(digits, is_dec)) return false;
    // A leading zero followed by more digits is text, not a number.
    if (digits.size() > 1 && digits[0] == '0') return false;
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    // Setting bit 0x20 folds a letter to lower case, so F and f both give 15.
    unsigned d = is_dec(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    // Tests before multiplying whether v * base + d would pass 64 bits. In base 10 with d = 6 the
    // bound is (18446744073709551615 - 6) / 10 = 1844674407370955160, so 18446744073709551616 is
    // caught at its last digit. v then wraps, and overflow tells readers not to use the magnitude.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  out.type = Type::Int;
  // -0 is stored as plain zero, so unsigned_int accepts it.
  out.negative = negative && v != 0;
  out.overflow = overflow;
  out.magnitude = v;
  return true;
}

bool parse_float(std::string_view s, Scalar& out) {
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    out.type = Type::Float;
    out.real = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Infinity is tested on t and may have a sign; the nan spellings are tested on s, so -.nan falls
  // through and fails for want of digits.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out.type = Type::Float;
    out.real = std::nan("");
    return true;
  }
  // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: 5. and .5 pass, a lone . does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_dec(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != t.size()) return false;
  out.type = Type::Float;
  out.real = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// Decides a scalar's type from its text, with the accepted case variants listed one by one: true,
// True and TRUE are booleans, yes and tRUE stay text. It does not test for sequences or mappings,
// so callers check n.kind themselves.
Scalar resolve(const Node& n) {
  Scalar out;
  if (n.kind == Kind::Null) {
    out.type = Type::Null;
    return out;
  }
  // Quotes or an explicit str tag settle the type before the text is looked at: "5" stays a string
  // while a bare 5 is an integer. A different tag does not stop the resolution below.
  if (n.style == Style::Quoted ||
      (n.style == Style::Tagged && n.tag == "tag:yaml.org,2002:str")) {
    return out;
  }
  const std::string& s = n.value;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    out.type = Type::Null;
  } else if (s == "true" || s == "True" || s == "TRUE") {
    out.type = Type::Bool;
    out.boolean = true;
  } else if (s == "false" || s == "False" || s == "FALSE") {
    out.type = Type::Bool;
  } else if (!parse_int(s, out)) {
    parse_float(s, out);
  }
  return out;
}

// A float as serde-style messages show it: always with a decimal point.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  // fmt prints 1.0 as 1, so the point is added back; 1e+20 already has an e and stays.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// "integer `5`", "string \"x\"", "map", ...: what a node is, for messages.
std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "map";
    default: break;
  }
  Scalar sc = resolve(n);
  switch (sc.type) {
    case Type::Null: return "unit value";
    case Type::Bool: return fmt::format("boolean `{}`", sc.boolean);
    case Type::Int:
      // After an overflow the magnitude has wrapped, so the text of the document is shown.
      // Otherwise the number is printed in decimal: 0x1F shows as 31.
      if (sc.overflow) return fmt::format("integer `{}`", n.value);
      return fmt::format("integer `{}{}`", sc.negative ? "-" : "", sc.magnitude);
    case Type::Float: return fmt::format("floating point `{}`", float_text(sc.real));
    case Type::String: return "string " + quoted_form(n.value);
  }
  return {};
}

// Thrown by Walker::fail and caught in from_text, so the nested readers need no error returns of
// their own.
struct Failed {
  ParseError error;
};

// One member a record may have: the key to match, the reader called with the index of the value's
// node, and whether leaving the key out is an error. The readers write straight into their target,
// so an absent optional key leaves the default in place.
struct Field {
  std::string_view name;
  std::function<void(std::uint32_t)> read;
  bool required = false;
};

// Reads typed values out of the parsed document. record, sequence and entries step down through
// collections, keep path_ in step and hand each child's node index to a reader; f64, text, boolean
// and the like turn one node into a value. A mismatch ends in fail, which throws, so a Walker is
// finished after the first error.
class Walker {
 public:
  // `base`: the folder a relative secret file is read from when systemd
  // gives no credentials folder (the configuration file's own).
  Walker(const yaml::Document& doc, std::filesystem::path base) : doc_(doc), base_(std::move(base)) {}

  // The counted way to reach a node: 4,000,000 visits pass and the next one fails. Several error
  // paths below take doc_.nodes[i] directly for a node already visited, so that the limit cannot
  // replace the real message.
  const Node& node(std::uint32_t i) {
    if (++visits_ > kMaxVisits) fail(doc_.nodes[i], "repetition limit exceeded");
    return doc_.nodes[i];
  }

  // Puts the current path in front of the message, so it has to be called while path_ still points
  // at the member concerned. The throw leaves the segments unpopped.
  [[noreturn]] void fail(const Node& n, std::string_view message) {
    std::string path = path_text();
    std::string text = path.empty() ? std::string(message) : path + ": " + std::string(message);
    throw Failed{ParseError{std::move(text), n.line, n.column}};
  }
  [[noreturn]] void invalid_type(const Node& n, std::string_view expected) {
    fail(n, fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
  }

  void record(std::uint32_t i, std::string_view type_name, std::initializer_list<Field> fields) {
    record(i, type_name, std::span<const Field>(fields.begin(), fields.size()));
  }
  // Matches the mapping's keys against fields and calls the reader of each match, in the
  // document's order. Duplicates are refused as they come up; required members are checked at the
  // end, so an error inside a value is reported before a missing field.
  void record(std::uint32_t i, std::string_view type_name, std::span<const Field> fields) {
    const Node& n = node(i);
    if (n.kind != Kind::Mapping) invalid_type(n, fmt::format("struct {}", type_name));
    std::vector<bool> seen(fields.size());
    std::unordered_set<std::string> unknown;
    for (std::size_t c = 0; c + 1 < n.children.size(); c += 2) {
      const Node& key = node(n.children[c]);
      const std::uint32_t value = n.children[c + 1];
      const Field* match = nullptr;
      std::size_t index = 0;
      if (key.kind == Kind::Scalar) {
        for (const Field& f : fields) {
          // Compared as text, so a quoted key matches as well as a plain one. index counts along
          // with the loop and is the field's place in seen.
          if (f.name == key.value) {
            match = &f;
            break;
          }
          ++index;
        }
      }
      if (match != nullptr) {
        if (seen[index]) fail(key, fmt::format("duplicate field `{}`", match->name));
        seen[index] = true;
        path_.push_back(Segment{match->name, 0});
        // Noted before the value is read, and with the full path; notes_of later looks up inert
        // keys in this list.
        present_.push_back(path_text());
        match->read(value);
        path_.pop_back();
      } else {
        if (!unknown.insert(key_identity(key)).second) {
          fail(key, fmt::format("duplicate entry with key {}", key_text(key)));
        }
        note_unknown(key, fields);
        ignore(value, 1);
      }
    }
    std::size_t index = 0;
    // path_ is back at the record itself here, so the message names the record, and the first
    // missing field in the order of fields is the one reported.
    for (const Field& f : fields) {
      if (f.required && !seen[index]) fail(n, fmt::format("missing field `{}`", f.name));
      ++index;
    }
  }

  // Replaces out with the items read, so a list in the document takes the place of a default list
  // and is not added to it; an empty list leaves out empty.
  template <class T, class ReadItem>
  void sequence(std::uint32_t i, std::vector<T>& out, ReadItem&& read_item) {
    const Node& n = node(i);
    if (n.kind != Kind::Sequence) invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.children.size());
    for (std::size_t k = 0; k < n.children.size(); ++k) {
      // The index is stored plus one because 0 marks a named segment: item 0 is kept as 1 and
      // printed as [0].
      path_.push_back(Segment{{}, k + 1});
      out.push_back(read_item(n.children[k]));
      path_.pop_back();
    }
  }

  // A mapping with keys of the caller's choosing (a model's name to its
  // record), in the document's order.
  template <class T, class ReadItem>
  void entries(std::uint32_t i, std::vector<T>& out, ReadItem&& read_item) {
    const Node& n = node(i);
    if (n.kind != Kind::Mapping) invalid_type(n, "a map");
    out.clear();
    std::unordered_set<std::string> seen;
    for (std::size_t c = 0; c + 1 < n.children.size(); c += 2) {
      const Node& key = node(n.children[c]);
      if (key.kind != Kind::Scalar) invalid_type(key, "a string key");
      // Keys are compared by their text here, so a plain 1 and a quoted "1" clash, unlike in
      // ignored mappings.
      if (!seen.insert(key.value).second) fail(key, fmt::format("duplicate entry with key {}", key_text(key)));
      path_.push_back(Segment{key.value, 0});
      out.push_back(read_item(key.value, n.children[c + 1]));
      path_.pop_back();
    }
  }

  // Takes integers as well as floats, so a price may be written 3 or 3.0; a quoted "3" is a string
  // and is refused.
  double f64(std::uint32_t i) {
    const Node& n = node(i);
    Scalar sc = n.kind == Kind::Scalar || n.kind == Kind::Null ? resolve(n) : Scalar{};
    if (n.kind != Kind::Scalar || (sc.type != Type::Int && sc.type != Type::Float)) invalid_type(n, "f64");
    if (sc.type == Type::Float) return sc.real;
    if (sc.overflow) return std::strtod(n.value.c_str(), nullptr);
    const double v = static_cast<double>(sc.magnitude);
    return sc.negative ? -v : v;
  }

  // Returns the scalar as it is written, whatever type it would resolve to: a bare 123 or true
  // gives that text. Null is refused, while a quoted empty string is not null and comes back
  // empty.
  std::string text(std::uint32_t i) {
    const Node& n = node(i);
    if (n.kind != Kind::Scalar || resolve(n).type == Type::Null) invalid_type(n, "a string");
    return n.value;
  }

  // A text that must be one of `names` (an enum's variants).
  template <std::size_t N>
  std::string variant(std::uint32_t i, const std::array<std::string_view, N>& names) {
    std::string out = text(i);
    if (std::find(names.begin(), names.end(), out) == names.end()) {
      fail(doc_.nodes[i], fmt::format("unknown variant `{}`, expected one of `{}`", out, fmt::join(names, "`, `")));
    }
    return out;
  }

  // Null gives no value; a quoted empty string gives an empty one, which is a different answer.
  // The kind tests send a sequence or mapping on to text, which reports the wrong type.
  std::optional<std::string> optional_text(std::uint32_t i) {
    const Node& n = node(i);
    if (resolve(n).type == Type::Null && n.kind != Kind::Sequence && n.kind != Kind::Mapping) {
      return std::nullopt;
    }
    return text(i);
  }

  Strings texts(std::uint32_t i) {
    Strings out;
    sequence(i, out, [&](std::uint32_t item) { return text(item); });
    return out;
  }

  // A secret in the process's environment: the variable named at `i`. The
  // value is never part of a message.
  std::string secret_env(std::uint32_t i) {
    const std::string name = text(i);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) fail(doc_.nodes[i], fmt::format("the environment variable {} is not set", name));
    // An empty variable is refused like an unset one, so a secret returned from here has at least
    // one character.
    if (*value == '\0') fail(doc_.nodes[i], fmt::format("the environment variable {} is empty", name));
    return value;
  }
  // A secret in a file: the first line of the file named at `i`. A relative
  // path is read from $CREDENTIALS_DIRECTORY (systemd's LoadCredential=)
  // when it is set, else from the configuration file's folder.
  std::string secret_file(std::uint32_t i) {
    const std::string name = text(i);
    std::filesystem::path path(name);
    if (path.is_relative()) {
      const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
      // With no credentials folder and an empty base_, as for a configuration path without a
      // folder, the name stays relative to the working directory. An absolute path skips this
      // step.
      path = (credentials != nullptr && *credentials != '\0' ? std::filesystem::path(credentials) : base_) / path;
    }
    // Not blocking on a pipe or a device: a key is in a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fail(doc_.nodes[i], fmt::format("cannot read {}: {}", quoted_form(path.string()), std::strerror(errno)));
    struct stat st {};
    // Checks the opened descriptor and not the path, so what was examined is what gets read. fail
    // throws, so from here on fd is closed before each call to it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fail(doc_.nodes[i], fmt::format("cannot read {}: not a regular file", quoted_form(path.string())));
    }
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so the cause of the failed read is saved first.
        const int e = errno;
        ::close(fd);
        fail(doc_.nodes[i], fmt::format("cannot read {}: {}", quoted_form(path.string()), std::strerror(e)));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // The first line is all that is read: a key, not a document.
      if (text.find('\n') != std::string::npos || text.size() > 65536) break;
    }
    ::close(fd);
    text = text.substr(0, text.find('\n'));
    // Drops the carriage return of a file with Windows line endings, which would otherwise become
    // part of the key.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) fail(doc_.nodes[i], fmt::format("the first line of {} is empty", quoted_form(path.string())));
    return text;
  }
  // An entry of a pool of keys: the key, {env: VARIABLE} or {file: PATH}.
  std::string pooled_secret(std::uint32_t i) {
    if (node(i).kind != Kind::Mapping) return text(i);
    std::optional<std::string> out;
    record(i, "KeySource", {
        {"env", [&](std::uint32_t x) { out = secret_env(x); }},
        {"file", [&](std::uint32_t x) {
           if (out) fail(doc_.nodes[x], "give env or file, not both");
           out = secret_file(x);
         }},
    });
    // Reached for an empty mapping, or one with unknown keys only, which record notes but does not
    // refuse.
    if (!out) fail(doc_.nodes[i], "missing field `env` or `file`");
    return *out;
  }

  // Takes the true and false spellings of resolve; a quoted "true" is a string and yes is plain
  // text, so both are refused.
  bool boolean(std::uint32_t i) {
    const Node& n = node(i);
    Scalar sc = n.kind == Kind::Scalar || n.kind == Kind::Null ? resolve(n) : Scalar{};
    if (n.kind == Kind::Sequence || n.kind == Kind::Mapping || sc.type != Type::Bool) {
      invalid_type(n, "a boolean");
    }
    return sc.boolean;
  }

  // Reads an integer that must fit U; type_name appears in the messages. Two kinds of error stay
  // apart: abc for a u8 is an invalid type, while 300 or -1 is an invalid value.
  template <class U>
  U unsigned_int(std::uint32_t i, std::string_view type_name) {
    const Node& n = node(i);
    Scalar sc = n.kind == Kind::Scalar || n.kind == Kind::Null ? resolve(n) : Scalar{};
    if (n.kind == Kind::Sequence || n.kind == Kind::Mapping || sc.type != Type::Int) {
      invalid_type(n, type_name);
    }
    // The magnitude is compared as 64 bits before the cast, so 256 for a u8 is refused and not cut
    // down to 0.
    if (sc.negative || sc.overflow || sc.magnitude > std::numeric_limits<U>::max()) {
      fail(n, fmt::format("invalid value: {}, expected {}", unexpected(n), type_name));
    }
    return static_cast<U>(sc.magnitude);
  }

  // The key paths the document gives ("server.bind", "upstreams[0].url").
  const std::vector<std::string>& present() const { return present_; }
  std::vector<std::string> take_notes() { return std::move(notes_); }

  // Goes from the text straight to float for finite decimals: rounding first to double and then to
  // float may give a different last bit than rounding once. Integers within 64 bits are converted
  // from the magnitude.
  float f32(std::uint32_t i) {
    const Node& n = node(i);
    Scalar sc = n.kind == Kind::Scalar || n.kind == Kind::Null ? resolve(n) : Scalar{};
    if (n.kind == Kind::Scalar && sc.type == Type::Int) {
      if (sc.overflow) return std::strtof(n.value.c_str(), nullptr);
      float v = static_cast<float>(sc.magnitude);
      return sc.negative ? -v : v;
    }
    if (n.kind != Kind::Scalar || sc.type != Type::Float) invalid_type(n, "f32");
    // strtof does not know the YAML spellings .inf and .nan, so these take the value resolve has
    // already found.
    if (std::isnan(sc.real) || std::isinf(sc.real)) return static_cast<float>(sc.real);
    return std::strtof(n.value.c_str(), nullptr);
  }

 private:
  // One step of path_. key is a view, into a field's name or the document's text, so it must not
  // outlive them.
  struct Segment {
    std::string_view key;  // a member name, or empty for an index
    std::size_t index;     // 1 + the index of a sequence item
  };

  // Joins the steps: upstreams, item 0 and url become upstreams[0].url. An index follows without a
  // dot, and the first name has none in front.
  std::string path_text() const {
    std::string out;
    for (const Segment& s : path_) {
      if (s.index != 0) {
        fmt::format_to(std::back_inserter(out), "[{}]", s.index - 1);
      } else {
        if (!out.empty()) out += '.';
        out += s.key;
      }
    }
    return out;
  }

  // Keys of ignored mappings are compared as typed values: `1` and "1" differ.
  static std::string key_identity(const Node& key) {
    if (key.kind != Kind::Scalar && key.kind != Kind::Null) return {};
    Scalar sc = resolve(key);
    // The type's digit goes before the text: a plain 1 becomes 21 and a quoted "1" becomes 41.
    return std::string(1, static_cast<char>('0' + static_cast<int>(sc.type))) + key.value;
  }
  static std::string key_text(const Node& key) {
    return key.kind == Kind::Scalar ? quoted_form(key.value) : unexpected(key);
  }

  // Walks a subtree that no field reads, only to refuse duplicate keys in it.
  void ignore(std::uint32_t i, std::size_t depth) {
    const Node& n = node(i);
    if (n.kind != Kind::Sequence && n.kind != Kind::Mapping) return;
    // record starts at depth 1, so 128 nested collections pass and the next one fails. This bounds
    // the recursion on the stack, where kMaxVisits bounds the total work.
    if (depth > kMaxDepth) fail(n, "recursion limit exceeded");
    std::unordered_set<std::string> keys;
    for (std::size_t c = 0; c < n.children.size(); ++c) {
      // Even positions of a mapping are keys. A scalar or null key is compared and done with; a
      // collection used as a key is walked like a value, so duplicates inside it are found too.
      if (n.kind == Kind::Mapping && c % 2 == 0) {
        const Node& key = node(n.children[c]);
        if (key.kind == Kind::Scalar || key.kind == Kind::Null) {
          if (!keys.insert(key_identity(key)).second) {
            fail(key, fmt::format("duplicate entry with key {}", key_text(key)));
          }
          continue;
        }
      }
      ignore(n.children[c], depth + 1);
    }
  }

  // Writes a note about a key that no field matched, with the nearest known name when one is close
  // enough. record has not pushed the key onto path_, so it is added to the path here.
  void note_unknown(const Node& key, std::span<const Field> fields) {
    if (key.kind != Kind::Scalar) return;
    std::string path = path_text();
    if (!path.empty()) path += '.';
    path += key.value;
    std::string_view nearest;
    // A suggestion may differ by up to a third of the key's length, or by one edit in a short key.
    // For api_kye, 7 bytes, best starts at 3, and api_key at distance 2 is offered.
    std::size_t best = std::max<std::size_t>(1, key.value.size() / 3) + 1;
    for (const Field& f : fields) {
      const std::size_t d = edit_distance(key.value, f.name);
      if (d < best) {
        best = d;
        nearest = f.name;
      }
    }
    notes_.push_back(fmt::format("Unknown configuration key {} (line {}, column {}) is ignored{}", path, key.line,
                                 key.column, nearest.empty() ? "" : fmt::format("; did you mean {}?", nearest)));
  }

  // Levenshtein distance, for names of a few dozen bytes.
  static std::size_t edit_distance(std::string_view a, std::string_view b) {
    // A name over 64 bytes gets the longer length as its distance, which is above the limit in
    // note_unknown, so it is never suggested and costs no table.
    if (a.size() > 64 || b.size() > 64) return std::max(a.size(), b.size());
    // One row of the table is kept. Before pass i, row[j] is the distance from the first i - 1
    // bytes of a to the first j bytes of b; diagonal carries the old row[j - 1], which the pass
    // has already overwritten.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = up;
      }
    }
    return row[b.size()];
  }

  std::vector<std::string> present_;
  std::vector<std::string> notes_;
  const yaml::Document& doc_;
  std::filesystem::path base_;
  std::size_t visits_ = 0;
  // The steps from the root down to the member being read; each push is matched by a pop unless
  // fail throws in between.
  std::vector<Segment> path_;
};

// The rates of a profile, or of a model within it, among a record's members.
void rate_members(Walker& w, RateLimits& r, std::vector<Field>& members) {
  // The closures refer to w and r, and run when record matches a key. r must therefore stay alive
  // and in place until that call to record has returned.
  members.push_back({"requests_per_minute", [&](std::uint32_t x) { r.requests_per_minute = w.unsigned_int<std::uint64_t>(x, "u64"); }});
  members.push_back({"tokens_per_minute", [&](std::uint32_t x) { r.tokens_per_minute = w.unsigned_int<std::uint64_t>(x, "u64"); }});
  members.push_back({"max_in_flight", [&](std::uint32_t x) { r.max_in_flight = w.unsigned_int<std::uint64_t>(x, "u64"); }});
}

ProfileLimits read_limits(Walker& w, std::uint32_t v) {
  ProfileLimits l;
  std::vector<Field> members;
  rate_members(w, l.rates, members);
  members.push_back({"budget_usd", [&](std::uint32_t x) { l.budget_usd = w.f64(x); }});
  members.push_back({"budget_tokens", [&](std::uint32_t x) { l.budget_tokens = w.unsigned_int<std::uint64_t>(x, "u64"); }});
  members.push_back({"budget_period", [&](std::uint32_t x) { l.budget_period = w.variant(x, kBudgetPeriods); }});
  members.push_back({"max_reserved_tokens", [&](std::uint32_t x) { l.max_reserved_tokens = w.unsigned_int<std::uint64_t>(x, "u64"); }});
  members.push_back({"models", [&](std::uint32_t x) {
    w.entries(x, l.models, [&](const std::string& model, std::uint32_t item) {
      std::pair<std::string, RateLimits> m{model, {}};
      std::vector<Field> rates;
      rate_members(w, m.second, rates);
      w.record(item, "ModelLimits", rates);
      return m;
    });
  }});
  w.record(v, "ProfileLimits", members);
  return l;
}

// Ties the document's keys to their places in c. Values are written over the defaults c came with,
// so a section left out keeps them. On an error c is left half filled, and from_text does not
// return it.
void read_config(Walker& w, std::uint32_t root, Config& c) {
  w.record(root, "Config", {
      {"server", [&](std::uint32_t v) {
         ServerConfig& s = c.server;
         w.record(v, "ServerConfig", {
             {"bind", [&](std::uint32_t x) { s.bind = w.text(x); }},
             {"upstream_url", [&](std::uint32_t x) { s.upstream_url = w.text(x); }},
             {"upstream_timeout_secs",
              [&](std::uint32_t x) { s.upstream_timeout_secs = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"sanitize_tools", [&](std::uint32_t x) { s.sanitize_tools = w.boolean(x); }},
             {"max_upstream_body_bytes",
              [&](std::uint32_t x) { s.max_upstream_body_bytes = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"shutdown_grace_secs",
              [&](std::uint32_t x) { s.shutdown_grace_secs = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"max_translated_stream_bytes",
              [&](std::uint32_t x) { s.max_translated_stream_bytes = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"default_cooldown_secs",
              [&](std::uint32_t x) { s.default_cooldown_secs = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"max_attempts", [&](std::uint32_t x) { s.max_attempts = w.unsigned_int<std::uint64_t>(x, "u64"); }},
         });
       }},
      {"llm", [&](std::uint32_t v) {
         LlmConfig& l = c.llm;
         w.record(v, "LlmConfig", {
             {"endpoint", [&](std::uint32_t x) { l.endpoint = w.text(x); }},
             {"model", [&](std::uint32_t x) { l.model = w.text(x); }},
             {"max_context", [&](std::uint32_t x) { l.max_context = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"temperature", [&](std::uint32_t x) { l.temperature = w.f32(x); }},
             {"top_p", [&](std::uint32_t x) { l.top_p = w.f32(x); }},
             {"top_k", [&](std::uint32_t x) { l.top_k = w.unsigned_int<std::uint32_t>(x, "u32"); }},
             {"repeat_penalty", [&](std::uint32_t x) { l.repeat_penalty = w.f32(x); }},
             {"timeout_secs", [&](std::uint32_t x) { l.timeout_secs = w.unsigned_int<std::uint64_t>(x, "u64"); }},
         });
       }},
      {"routing", [&](std::uint32_t v) {
         RoutingConfig& r = c.routing;
         w.record(v, "RoutingConfig", {
             {"local_only_intents", [&](std::uint32_t x) { r.local_only_intents = w.texts(x); }},
             {"remote_only_intents", [&](std::uint32_t x) { r.remote_only_intents = w.texts(x); }},
             {"fast_local_intents", [&](std::uint32_t x) { r.fast_local_intents = w.texts(x); }},
             {"confidence_threshold", [&](std::uint32_t x) { r.confidence_threshold = w.f32(x); }},
             {"uncertain_fallback_to_remote",
              [&](std::uint32_t x) { r.uncertain_fallback_to_remote = w.boolean(x); }},
         });
       }},
      {"text_compression", [&](std::uint32_t v) {
         TextCompressionConfig& t = c.text_compression;
         w.record(v, "TextCompressionConfig", {
             {"max_files_in_listing",
              [&](std::uint32_t x) { t.max_files_in_listing = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"max_lines_per_file",
              [&](std::uint32_t x) { t.max_lines_per_file = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"max_diff_hunks",
              [&](std::uint32_t x) { t.max_diff_hunks = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"include_file_sizes", [&](std::uint32_t x) { t.include_file_sizes = w.boolean(x); }},
             {"include_timestamps", [&](std::uint32_t x) { t.include_timestamps = w.boolean(x); }},
         });
       }},
      {"image_pipeline", [&](std::uint32_t v) {
         ImagePipelineConfig& p = c.image_pipeline;
         w.record(v, "ImagePipelineConfig", {
             {"enabled", [&](std::uint32_t x) { p.enabled = w.boolean(x); }},
             {"max_dimension", [&](std::uint32_t x) { p.max_dimension = w.unsigned_int<std::uint32_t>(x, "u32"); }},
             {"jpeg_quality", [&](std::uint32_t x) { p.jpeg_quality = w.unsigned_int<std::uint8_t>(x, "u8"); }},
             {"strip_metadata", [&](std::uint32_t x) { p.strip_metadata = w.boolean(x); }},
             {"ocr_engine", [&](std::uint32_t x) { p.ocr_engine = w.text(x); }},
             {"ocr_fallback_threshold", [&](std::uint32_t x) { p.ocr_fallback_threshold = w.f32(x); }},
             {"vision_caption_max_tokens",
              [&](std::uint32_t x) { p.vision_caption_max_tokens = w.unsigned_int<std::uint32_t>(x, "u32"); }},
             {"drop_decorative", [&](std::uint32_t x) { p.drop_decorative = w.boolean(x); }},
             {"allowed_extensions", [&](std::uint32_t x) { p.allowed_extensions = w.texts(x); }},
             {"ignored_directories", [&](std::uint32_t x) { p.ignored_directories = w.texts(x); }},
         });
       }},
      {"tool_execution", [&](std::uint32_t v) {
         ToolExecutionConfig& t = c.tool_execution;
         // Config starts with the section's default list, which stands when the whole section is
         // absent. Once the section is given, the list is emptied before its members are read, so
         // leaving this key out then means an empty list.
         t.require_confirmation_for.clear();  // the key default differs from the section default
         w.record(v, "ToolExecutionConfig", {
             {"enabled", [&](std::uint32_t x) { t.enabled = w.boolean(x); }},
             {"allowed_commands", [&](std::uint32_t x) { t.allowed_commands = w.texts(x); }},
             {"command_timeout_sec",
              [&](std::uint32_t x) { t.command_timeout_sec = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"max_output_bytes",
              [&](std::uint32_t x) { t.max_output_bytes = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"require_confirmation_for",
              [&](std::uint32_t x) { t.require_confirmation_for = w.texts(x); }},
         });
       }},
      {"cache", [&](std::uint32_t v) {
         CacheConfig& k = c.cache;
         w.record(v, "CacheConfig", {
             {"enabled", [&](std::uint32_t x) { k.enabled = w.boolean(x); }},
             {"ttl_minutes", [&](std::uint32_t x) { k.ttl_minutes = w.unsigned_int<std::uint64_t>(x, "u64"); }},
             {"similarity_threshold", [&](std::uint32_t x) { k.similarity_threshold = w.f32(x); }},
             {"image_hash_cache", [&](std::uint32_t x) { k.image_hash_cache = w.boolean(x); }},
             {"cache_dir", [&](std::uint32_t x) { k.cache_dir = w.text(x); }},
         });
       }},
      {"logging", [&](std::uint32_t v) {
         LoggingConfig& l = c.logging;
         w.record(v, "LoggingConfig", {
             {"level", [&](std::uint32_t x) { l.level = w.text(x); }},
             {"format", [&](std::uint32_t x) { l.format = w.text(x); }},
             {"file", [&](std::uint32_t x) { l.file = w.optional_text(x); }},
             {"include_request_id", [&](std::uint32_t x) { l.include_request_id = w.boolean(x); }},
         });
       }},
      {"upstreams", [&](std::uint32_t v) {
         w.sequence(v, c.upstreams, [&](std::uint32_t item) {
           UpstreamConfig u;
           // The key as itself, from the environment or from a file: one.
           int key_sources = 0;
           const auto one_key = [&](std::uint32_t x) {
             // Counts keys that are present, whatever their value: api_key: null together with
             // api_key_env is already two. It runs before the secret is read, so the second source
             // is not touched, and path_ names the second key in the message.
             if (++key_sources > 1) w.fail(w.node(x), "give one of api_key, api_key_env and api_key_file");
           };
           w.record(item, "UpstreamConfig", {
               {"name", [&](std::uint32_t x) { u.name = w.text(x); }, true},
               {"url", [&](std::uint32_t x) { u.url = w.text(x); }, true},
               {"api_key", [&](std::uint32_t x) { one_key(x); u.api_key = w.optional_text(x); }},
               {"api_key_env", [&](std::uint32_t x) { one_key(x); u.api_key = w.secret_env(x); }},
               {"api_key_file", [&](std::uint32_t x) { one_key(x); u.api_key = w.secret_file(x); }},
               {"api_keys", [&](std::uint32_t x) {
                  // The pool does not pass through one_key; its items may mix plain keys with env
                  // and file mappings.
                  w.sequence(x, u.api_keys, [&](std::uint32_t k) { return w.pooled_secret(k); });
                }},
               {"user_agent", [&](std::uint32_t x) { u.user_agent = w.optional_text(x); }},
               {"models", [&](std::uint32_t x) { u.models = w.texts(x); }},
               {"fallback", [&](std::uint32_t x) { u.fallback = w.texts(x); }},
               {"api", [&](std::uint32_t x) { u.api = w.variant(x, kUpstreamApis); }},
           });
           return u;
         });
       }},
      {"prices", [&](std::uint32_t v) {
         w.entries(v, c.prices, [&](const std::string& model, std::uint32_t item) {
           // The mapping's key becomes the model name. Input and output prices are required; the
           // cache prices keep their defaults when left out.
           PriceEntry e{model, {}};
           w.record(item, "Price", {
               {"input", [&](std::uint32_t x) { e.price.input = w.f64(x); }, true},
               {"cache_read", [&](std::uint32_t x) { e.price.cache_read = w.f64(x); }},
               {"cache_write", [&](std::uint32_t x) { e.price.cache_write = w.f64(x); }},
               {"output", [&](std::uint32_t x) { e.price.output = w.f64(x); }, true},
           });
           return e;
         });
       }},
      {"state", [&](std::uint32_t v) {
         StateConfig& st = c.state;
         w.record(v, "StateConfig", {
             {"backend", [&](std::uint32_t x) { st.backend = w.variant(x, kStateBackends); }},
             {"redis_url", [&](std::uint32_t x) { st.redis_url = w.text(x); }},
             {"on_unavailable", [&](std::uint32_t x) { st.on_unavailable = w.variant(x, kUnavailableChoices); }},
         });
       }},
      {"api_key_profiles", [&](std::uint32_t v) {
         w.sequence(v, c.api_key_profiles, [&](std::uint32_t item) {
           ApiKeyProfile p;
           int key_sources = 0;
           const auto one_key = [&](std::uint32_t x) {
             if (++key_sources > 1) w.fail(w.node(x), "give one of key, key_env and key_file");
           };
           w.record(item, "ApiKeyProfile", {
               {"name", [&](std::uint32_t x) { p.name = w.text(x); }, true},
               {"key", [&](std::uint32_t x) { one_key(x); p.key = w.text(x); }},
               {"key_env", [&](std::uint32_t x) { one_key(x); p.key = w.secret_env(x); }},
               {"key_file", [&](std::uint32_t x) { one_key(x); p.key = w.secret_file(x); }},
               {"chain", [&](std::uint32_t x) { p.chain = w.texts(x); }, true},
               {"limits", [&](std::uint32_t x) { p.limits = read_limits(w, x); }},
           });
           // Runs after record, when all keys have been seen, because each source is optional by
           // itself and record cannot ask for one of several. The reader of upstreams has no such
           // check and lets one go without a key.
           if (key_sources == 0) w.fail(w.node(item), "missing field `key`");
           return p;
         });
       }},
  });
}

// The keys that are read and kept but change nothing, and whether a
// configuration sets each to something other than its default.
struct InertKey {
  std::string_view path;
  bool (*differs)(const Config&);
};
// Builds path and comparison from the same two tokens, so the struct's member has to carry the
// same name as the YAML key: server and sanitize_tools give server.sanitize_tools. The default
// comes from a freshly made section, so it follows the struct's own initial values.
#define CORVANTH_INERT(section, field) \
  InertKey { #section "." #field, [](const Config& c) { return !(c.section.field == decltype(c.section){}.field); } }
// The notes come out in this order. A key listed here that gains an effect has to be taken out, or
// its note would be false.
constexpr InertKey kInertKeys[] = {
    CORVANTH_INERT(server, sanitize_tools),
    CORVANTH_INERT(llm, temperature),
    CORVANTH_INERT(llm, top_p),
    CORVANTH_INERT(llm, top_k),
    CORVANTH_INERT(llm, repeat_penalty),
    CORVANTH_INERT(llm, timeout_secs),
    CORVANTH_INERT(routing, local_only_intents),
    CORVANTH_INERT(routing, remote_only_intents),
    CORVANTH_INERT(routing, uncertain_fallback_to_remote),
    CORVANTH_INERT(text_compression, max_files_in_listing),
    CORVANTH_INERT(text_compression, max_lines_per_file),
    CORVANTH_INERT(text_compression, max_diff_hunks),
    CORVANTH_INERT(text_compression, include_file_sizes),
    CORVANTH_INERT(text_compression, include_timestamps),
    CORVANTH_INERT(image_pipeline, max_dimension),
    CORVANTH_INERT(image_pipeline, jpeg_quality),
    CORVANTH_INERT(image_pipeline, strip_metadata),
    CORVANTH_INERT(image_pipeline, ocr_engine),
    CORVANTH_INERT(image_pipeline, ocr_fallback_threshold),
    CORVANTH_INERT(image_pipeline, vision_caption_max_tokens),
    CORVANTH_INERT(image_pipeline, drop_decorative),
    CORVANTH_INERT(image_pipeline, allowed_extensions),
    CORVANTH_INERT(image_pipeline, ignored_directories),
    CORVANTH_INERT(tool_execution, allowed_commands),
    CORVANTH_INERT(tool_execution, command_timeout_sec),
    CORVANTH_INERT(tool_execution, max_output_bytes),
    CORVANTH_INERT(tool_execution, require_confirmation_for),
    CORVANTH_INERT(cache, enabled),
    CORVANTH_INERT(cache, ttl_minutes),
    CORVANTH_INERT(cache, similarity_threshold),
    CORVANTH_INERT(cache, image_hash_cache),
    CORVANTH_INERT(cache, cache_dir),
    CORVANTH_INERT(logging, format),
    CORVANTH_INERT(logging, include_request_id),
};
#undef CORVANTH_INERT

// The notes of a document read into `config`: the walker's, then inert keys
// the document sets, then upstream URLs ending in '/', then chains naming
// no upstream.
std::vector<std::string> notes_of(const Config& config, std::vector<std::string> notes,
                                  const std::vector<std::string>& present) {
  for (const InertKey& k : kInertKeys) {
    // Both tests are needed. A tool_execution section without require_confirmation_for empties
    // that list, which can differ from the default though the document never set the key; and a
    // key set to its default value calls for no note.
    if (std::find(present.begin(), present.end(), k.path) != present.end() && k.differs(config)) {
      notes.push_back(fmt::format("Configuration key {} is set but has no effect", k.path));
    }
  }
  // The path is appended as it is, so a trailing slash doubles.
  for (std::size_t i = 0; i < config.upstreams.size(); ++i) {
    const UpstreamConfig& u = config.upstreams[i];
    // Any query is left aside, since the slash that matters is the one ending the path. With a
    // path of /v1/ and a request for /models, the result would be /v1//models.
    if (!before_query(u.url).ends_with('/')) continue;
    notes.push_back(fmt::format("upstreams[{}].url ends in '/', and the paths of requests are appended to it as they "
                                "are, so its requests go to {}: drop the trailing slash",
                                i, append_to_path(redacted_url(u.url), "/\xe2\x80\xa6")));
  }
  // Lists of upstream names (fallbacks, chains) naming no upstream.
  const auto unknown_upstreams = [&](std::string_view at, const Strings& names) {
    // Names are compared exactly. These are notes and not errors, so reading goes on; an unknown
    // name listed twice is noted twice.
    for (const std::string& name : names) {
      const bool known = std::any_of(config.upstreams.begin(), config.upstreams.end(),
                                     [&](const UpstreamConfig& u) { return u.name == name; });
      if (!known) notes.push_back(fmt::format("{} names {}, which is not an upstream; it is skipped", at, quoted_form(name)));
    }
  };
  for (std::size_t i = 0; i < config.upstreams.size(); ++i) {
    unknown_upstreams(fmt::format("upstreams[{}].fallback", i), config.upstreams[i].fallback);
  }
  for (std::size_t i = 0; i < config.api_key_profiles.size(); ++i) {
    unknown_upstreams(fmt::format("api_key_profiles[{}].chain", i), config.api_key_profiles[i].chain);
  }
  return notes;
}

}  // namespace

// Parses, reads over the defaults, gathers notes, then validates; the first step that fails
// decides the error. base is the folder for relative secret files.
Result<Config, ConfigError> Config::from_text(std::string_view text, const std::filesystem::path& base) {
  auto doc = yaml::parse(text);
  if (!doc) return fail(ConfigError::parse(std::move(doc).error()));
  Config config;
  const Node& root = doc->nodes[doc->root];
  // An empty document (nothing, or only comments) means every default.
  if (!(root.kind == Kind::Null)) {
    try {
      Walker walker(*doc, base);
      read_config(walker, doc->root, config);
      // Runs after the whole document is read, since chains are checked against upstreams and the
      // two sections may come in either order.
      config.notes.lines = notes_of(config, walker.take_notes(), walker.present());
    } catch (Failed& f) {
      return fail(ConfigError::parse(std::move(f.error)));
    } catch (const std::bad_alloc&) {
      return fail(ConfigError::parse(ParseError{"out of memory while reading the document"}));
    }
  }
  // Runs for an empty document as well, so the defaults have to pass validate too.
  if (auto valid = config.validate(); !valid) {
    return fail(ConfigError::validation(std::move(valid).error()));
  }
  return config;
}

}  // namespace corvanth::config
