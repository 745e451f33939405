#include "api/responses/responses.hpp"

#include <gtest/gtest.h>

namespace corvanth::api::responses {
namespace {

std::string as_chat(std::string_view body) {
  auto r = read_responses_request(body);
  if (!r) return "refused: " + r.error().text();
  return write_chat_request(r->chat);
}

TEST(ResponsesRequest, BecomesTheChatRequest) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"StringInput", R"({"model":"m","instructions":"be brief","input":"hi","max_output_tokens":9,"store":false})",
       R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],"max_tokens":9})"},
      {"CodexTurn",
       R"({"model":"m","input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]},)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"list"}]},)"
       R"({"type":"reasoning","summary":[],"encrypted_content":"x"},)"
       R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"command\":[\"ls\"]}"},)"
       R"({"type":"custom_tool_call","call_id":"c2","name":"apply_patch","input":"*** Begin Patch"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"a.txt"},)"
       R"({"type":"custom_tool_call_output","call_id":"c2","output":"done"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}],)"
       R"("tools":[{"type":"function","name":"shell","parameters":{"type":"object"}},)"
       R"({"type":"custom","name":"apply_patch","description":"Patch files"},{"type":"web_search"}],)"
       R"("tool_choice":"auto","parallel_tool_calls":false,"stream":true,"include":["reasoning.encrypted_content"],)"
       R"("reasoning":{"effort":"low"},"prompt_cache_key":"k"})",
       R"({"model":"m","messages":[{"role":"developer","content":"rules"},{"role":"user","content":"list"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"command\":[\"ls\"]}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\"}"}}]},)"
       R"({"role":"tool","content":"a.txt","tool_call_id":"c1"},{"role":"tool","content":"done","tool_call_id":"c2"},)"
       R"({"role":"assistant","content":"ok"}],"stream":true,)"
       R"("tools":[{"type":"function","function":{"name":"shell","parameters":{"type":"object"}}},)"
       R"({"type":"function","function":{"name":"apply_patch","description":"Patch files\n\nGive the tool's freeform input, whole, as the string argument `input`.",)"
       R"("parameters":{"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}}}],)"
       R"("tool_choice":"auto","parallel_tool_calls":false})"},
      {"Image",
       R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"what"},{"type":"input_image","image_url":"data:x","detail":"low"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what"},{"type":"image_url","image_url":{"url":"data:x","detail":"low"}}]}]})"},
      {"NoInput", R"({"model":"m"})", "refused: input: field required"},
      {"UnknownItem", R"({"model":"m","input":[{"type":"web_search_call","id":"w"}]})",
       "refused: input[0].type: input items of type 'web_search_call' cannot be translated"},
      {"UnknownRole", R"({"model":"m","input":[{"role":"critic","content":"x"}]})",
       "refused: input[0].role: unknown role 'critic'"},
      {"WrongType", R"({"model":"m","input":5})", "refused: input: expected a list, found a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_chat(c.in), c.out);
  }
  auto r = read_responses_request(
      R"({"model":"m","input":"x","previous_response_id":"resp_1","tools":[{"type":"custom","name":"apply_patch"},{"type":"local_shell"}]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->continues_response);
  EXPECT_EQ(r->custom_tools, std::vector<std::string>{"apply_patch"});
  EXPECT_EQ(r->dropped_tools, std::vector<std::string>{"local_shell"});
}

}  // namespace
}  // namespace corvanth::api::responses
