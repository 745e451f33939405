// api/json_read.hpp: reading a generic JSON value (for example an upstream's
// response body or one event of a stream). The text must hold one value and
// nothing but white space around it.
#pragma once
#include <string_view>

#include "api/chat_request.hpp"

namespace corvanth::api {

Result<JsonValue, ReadError> read_json(std::string_view text);

// What read_usage finds in the document read_json would read from `text`,
// without building it; fails exactly where read_json fails.
Result<Usage, ReadError> read_document_usage(std::string_view text);

}  // namespace corvanth::api
