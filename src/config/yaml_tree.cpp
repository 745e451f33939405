/*
 * Turns YAML text into a flat vector of nodes that refer to each other by index. yaml-cpp's parser
 * pushes events into a builder, which appends a node per value and links it to the innermost open
 * collection, so children keep document order. A second handler then probes the same stream for
 * another document. Errors travel as exceptions up to parse, which turns them into a ParseError.
 */
#include "config/yaml_tree.hpp"

#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace corvanth::config::yaml {
namespace {

// Thrown from inside an event to unwind through yaml-cpp's parser. It has no base class, so only
// its own catch clause in parse takes it.
struct TooLarge {};

class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(Kind::Null, mark, "?"), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw YAML::ParserException(mark, "unknown anchor");
    }
    // An alias adds a child index and no node, so it does not count towards kMaxNodes.
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    std::uint32_t i = make(Kind::Scalar, mark, tag);
    doc_.nodes[i].value = value;
    add(i, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(Kind::Sequence, mark, tag), anchor);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(Kind::Mapping, mark, tag), anchor);
  }
  void OnMapEnd() override { stack_.pop_back(); }

  bool has_root() const { return has_root_; }

 private:
  std::uint32_t make(Kind kind, const YAML::Mark& mark, const std::string& tag) {
    // Checked before the append: kMaxNodes nodes are accepted, the next one throws.
    if (doc_.nodes.size() >= kMaxNodes) throw TooLarge{};
    Node n;
    n.kind = kind;
    n.line = static_cast<std::uint32_t>(mark.line + 1);
    n.column = static_cast<std::uint32_t>(mark.column + 1);
    // yaml-cpp reports an untagged plain value as "?" and a quoted or block scalar as "!". A
    // collection tagged "!" matches neither branch and stays Plain.
    if (tag == "!" && kind == Kind::Scalar) {
      n.style = Style::Quoted;
    } else if (tag != "?" && tag != "!" && !tag.empty()) {
      n.style = Style::Tagged;
      n.tag = tag;
    }
    doc_.nodes.push_back(std::move(n));
    // An index stays valid when push_back moves the nodes; a reference would not.
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }
  void add(std::uint32_t i, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = i;
    attach(i);
  }
  void open(std::uint32_t i, YAML::anchor_t anchor) {
    // Linked before it is pushed, while its parent is still on top; the other way round it would
    // become its own child. Its anchor is known before its items arrive, so "&a [*a]" gives node 0
    // the child 0.
    add(i, anchor);
    stack_.push_back(i);
  }
  void attach(std::uint32_t i) {
    if (stack_.empty()) {
      doc_.root = i;
      has_root_ = true;
    } else {
      doc_.nodes[stack_.back()].children.push_back(i);
    }
  }

  Document& doc_;
  std::vector<std::uint32_t> stack_;
  std::unordered_map<YAML::anchor_t, std::uint32_t> anchors_;
  bool has_root_ = false;
};

// Only the first document is kept; a second one is reported, not read.
class Discard final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& m) override { mark = m; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
  YAML::Mark mark;
};

ParseError at(const YAML::Mark& mark, std::string message) {
  if (mark.is_null()) return ParseError{std::move(message), 0, 0};
  return ParseError{std::move(message), static_cast<std::size_t>(mark.line + 1),
                    static_cast<std::size_t>(mark.column + 1)};
}

}  // namespace

Result<Document, ParseError> parse(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) {
    return fail(ParseError{
        fmt::format("document of {} bytes exceeds the limit of {} bytes", text.size(),
                    kMaxDocumentBytes)});
  }
  Document doc;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(doc);
    // With no document there is no root event; a single Null node keeps nodes[root] valid for the
    // caller.
    if (!parser.HandleNextDocument(builder) || !builder.has_root()) {
      doc.nodes.clear();
      doc.nodes.push_back(Node{});
      doc.root = 0;
      return doc;
    }
    Discard rest;
    // This parses the second document to its end, so a syntax error in it is reported in place of
    // the message below.
    if (parser.HandleNextDocument(rest)) {
      return fail(at(rest.mark,
                     "deserializing from YAML containing more than one document is not supported"));
    }
  } catch (const YAML::DeepRecursion& e) {
    return fail(at(e.mark, "recursion limit exceeded"));
  } catch (const YAML::Exception& e) {
    // Must stay ahead of std::exception, its base, or the position would be lost; DeepRecursion in
    // turn derives from this type and so comes first.
    return fail(at(e.mark, e.msg));
  } catch (const TooLarge&) {
    return fail(ParseError{fmt::format("document has more than {} nodes", kMaxNodes)});
  } catch (const std::bad_alloc&) {
    return fail(ParseError{"out of memory while reading the document"});
  } catch (const std::exception& e) {
    return fail(ParseError{e.what()});
  }
  return doc;
}

}  // namespace corvanth::config::yaml
