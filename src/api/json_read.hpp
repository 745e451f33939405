// api/json_read.hpp: reading a generic JSON value (for example an upstream's
// response body). The first value of the text is read; what follows is not examined.
#pragma once
#include <string_view>

#include "api/chat_request.hpp"

namespace corvanth::api {

Result<JsonValue, ReadError> read_json(std::string_view text);

}  // namespace corvanth::api
