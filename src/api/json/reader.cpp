// Generic JSON values and the read error's text.
#include "api/json/reader.hpp"

namespace corvanth::api {

std::string ReadError::text() const { return path.empty() ? message : path + ": " + message; }

Result<JsonValue, ReadError> read_json(std::string_view text) {
  return reading::run<JsonValue, reading::JsonReader>(text, [](reading::JsonReader& r) { return r.read_document(); });
}

}  // namespace corvanth::api
