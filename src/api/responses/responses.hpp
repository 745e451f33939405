// api/responses/responses.hpp: the OpenAI Responses dialect as pure
// functions. A Responses body is read into the internal (chat) request.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_request.hpp"

namespace corvanth::api::responses {

struct ResponsesRequest {
  ChatCompletionRequest chat;
  // Hosted tools (web_search, file_search, ...): their types, left out of the
  // translation.
  std::vector<std::string> dropped_tools;
  // The names of `custom` (freeform) tools: a chat call of one of them goes
  // back as a custom_tool_call whose input is the call's `input` argument.
  std::vector<std::string> custom_tools;
  // Set: the request continues a stored response, which a translation cannot.
  bool continues_response = false;
};

Result<ResponsesRequest, ReadError> read_responses_request(std::string_view body);

}  // namespace corvanth::api::responses
