// api/json/read.hpp: reading a generic JSON value (for example an upstream's
// response body or one event of a stream), and why a text could not be
// read. The text must hold one value and nothing but white space around it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "api/json/value.hpp"
#include "common/result.hpp"

namespace corvanth::api {

// Why a body could not be read. Syntax: not well-formed JSON (empty,
// truncated, broken grammar, nesting too deep). Data: well-formed, but it
// does not fit the model.
struct ReadError {
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Syntax;
  std::string path;     // "messages[2].content"; empty at the top level
  std::string message;  // the reader's message with " at line L column C"
  std::size_t line = 0;
  std::size_t column = 0;
  // path + ": " + message, or the message alone at the top level.
  std::string text() const;
};

Result<JsonValue, ReadError> read_json(std::string_view text);

}  // namespace corvanth::api
