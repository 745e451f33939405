// config/yaml_tree.hpp: one YAML document as a compact tree, built from
// yaml-cpp's event parser. Aliases point at the anchored node (the tree is a
// graph that may even be cyclic), so its size stays linear in the input; the
// walker bounds the expansion. Internal to the config module.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/config_error.hpp"

namespace corvanth::config::yaml {

enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };

// How a scalar's type is decided: a plain scalar by the core schema, a quoted
// one is always text, an explicitly tagged one by its tag.
enum class Style : std::uint8_t { Plain, Quoted, Tagged };

struct Node {
  Kind kind = Kind::Null;
  Style style = Style::Plain;
  std::uint32_t line = 0;  // 1-based
  std::uint32_t column = 0;
  std::string value;  // scalar text
  std::string tag;    // only for Style::Tagged
  std::vector<std::uint32_t> children;  // sequence items; mapping key, value, key, value, ...
};

struct Document {
  std::vector<Node> nodes;
  std::uint32_t root = 0;  // nodes[root]; a Null node when the stream was empty
};

inline constexpr std::size_t kMaxDocumentBytes = 16u << 20;
inline constexpr std::size_t kMaxNodes = 2'000'000;

// Parses exactly one document; more than one, a syntax error, an undefined
// alias or a breach of the size limits is a ParseError.
Result<Document, ParseError> parse(std::string_view text);

}  // namespace corvanth::config::yaml
