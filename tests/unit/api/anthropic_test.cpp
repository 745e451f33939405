/*
 * Checks the translation between the Messages format and the chat format in both directions:
 * requests in, whole answers, errors and streamed events out. Requests are read from JSON text
 * first, and the resulting chat request is then handed to the answer writer, the stream translator
 * or the token estimate. Most expectations compare complete output strings, so key order, null
 * fields and number formatting count as part of the result. The streaming tests feed chunks to a
 * translator that appends events to a string, and then examine that string.
 */
#include "api/anthropic/messages.hpp"

#include <gtest/gtest.h>

#include "api/json/read.hpp"

namespace corvanth::api::anthropic {
namespace {

// Reads a Messages body and writes the chat request it becomes.
std::string as_chat(std::string_view body, Body kind = Body::Create) {
  auto r = read_messages_request(body, kind);
  // Refusals become plain text too, so one table can hold accepted and refused bodies side by
  // side.
  if (!r) return "refused: " + r.error().text();
  return write_chat_request(r->chat);
}

// A request field that the chat format has no place for is either dropped or refused, and the
// table pins which. Prompt caching marks, metadata, thinking settings and earlier thinking blocks
// are dropped, while an unknown content block or role refuses the whole request with the path of
// the offending field.
TEST(MessagesRequest, BecomesTheChatRequest) {
  struct Case {
    std::string_view name;
    std::string_view in;
    // The exact chat request, or "refused: " followed by the error text.
    std::string_view out;
  };
  // Text blocks of one system prompt or system turn are joined with a newline. In the tool loop,
  // each tool result becomes a message of its own with the role "tool", placed before the
  // remaining user text, and a failed one gets the prefix "Error: ". Tool input changes from an
  // object to a string of JSON, the choice "any" becomes "required", and disable_parallel_tool_use
  // is inverted into parallel_tool_calls. When the last tool is dropped, the tool choice and the
  // parallel setting go with it.
  const Case cases[] = {
      {"Plain", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":5})"},
      {"SystemBlocksAndSettings",
       R"({"model":"m","max_tokens":1,"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b"}],)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],"temperature":0.5,"top_p":1,"top_k":40,)"
       R"("stop_sequences":["END"],"stream":true,"metadata":{"user_id":"u"},"thinking":{"type":"enabled","budget_tokens":9}})",
       R"({"model":"m","messages":[{"role":"system","content":"a\nb"},{"role":"user","content":"q"}],"temperature":0.5,)"
       R"("top_p":1.0,"max_tokens":1,"stream":true,"stop":["END"],"top_k":40})"},
      {"ToolLoop",
       R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"list"},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"Let me look."},)"
       R"({"type":"tool_use","id":"t1","name":"ls","input":{"path":"."}},{"type":"tool_use","id":"t2","name":"ls","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"},)"
       R"({"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"denied"}]},)"
       R"({"type":"text","text":"go on"}]}],)"
       R"("tools":[{"name":"ls","description":"List","input_schema":{"type":"object"}},{"type":"web_search_20250305","name":"web_search"}],)"
       R"("tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
       R"({"model":"m","messages":[{"role":"user","content":"list"},)"
       R"({"role":"assistant","content":"Let me look.","tool_calls":[{"id":"t1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
       R"({"id":"t2","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"a.txt","tool_call_id":"t1"},{"role":"tool","content":"Error: denied","tool_call_id":"t2"},)"
       R"({"role":"user","content":"go on"}],"max_tokens":9,)"
       R"("tools":[{"type":"function","function":{"name":"ls","description":"List","parameters":{"type":"object"}}}],)"
       R"("tool_choice":"required","parallel_tool_calls":false})"},
      {"OnlyToolUseHasNullContent",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]}],)"
       R"("tools":[{"name":"f","input_schema":{}}],"tool_choice":{"type":"tool","name":"f"}})",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
       R"("max_tokens":1,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"Images",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}},{"type":"text","text":"what"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},)"
       R"({"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"text","text":"what"}]}],"max_tokens":1})"},
      {"NoToolsNoToolChoice",
       R"({"model":"m","max_tokens":1,"messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"}],)"
       R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       R"({"model":"m","messages":[],"max_tokens":1})"},
      {"EmptyToolsAreLeftOut", R"({"model":"m","max_tokens":1,"messages":[],"tools":[]})",
       R"({"model":"m","messages":[],"max_tokens":1})"},
      {"CreateNeedsMaxTokens", R"({"model":"m","messages":[]})", "refused: max_tokens: field required"},
      {"WrongTypes", R"({"model":"m","max_tokens":"5","messages":[]})",
       "refused: max_tokens: expected an integer from 0 to 4294967295"},
      {"UnknownBlock",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"document","source":{}}]}]})",
       "refused: messages[0].content[0].type: content blocks of type 'document' cannot be translated"},
      {"SystemTurnsStayWhereTheyStand",
       R"({"model":"m","max_tokens":1,"system":"s","messages":[{"role":"user","content":"a"},)"
       R"({"role":"system","content":[{"type":"text","text":"b"},{"type":"text","text":"c"}]}]})",
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"a"},)"
       R"({"role":"system","content":"b\nc"}],"max_tokens":1})"},
      {"UnknownRole", R"({"model":"m","max_tokens":1,"messages":[{"role":"tool","content":"x"}]})",
       "refused: messages[0].role: unknown role 'tool', expected 'user', 'assistant' or 'system'"},
      {"MissingText", R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"text"}]}]})",
       "refused: messages[0].content[0].text: field required"},
      {"NotAnObject", "[1]", "refused: expected an object, found a list"},
      {"NotJson", "{", "refused: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace is what names the failing case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_chat(c.in), c.out);
  }
  // Counting tokens does not need max_tokens; the same body is refused by the CreateNeedsMaxTokens
  // case above.
  EXPECT_EQ(as_chat(R"({"model":"m","messages":[]})", Body::CountTokens), R"({"model":"m","messages":[]})");
  // The type decides what is kept: "custom" marks a tool the caller defines with a schema, while
  // the other typed tool is left out and its name reported in dropped_tools.
  auto r = read_messages_request(
      R"({"model":"m","max_tokens":1,"messages":[],"tools":[{"type":"bash_20250124","name":"bash"},{"type":"custom","name":"f","input_schema":{}}]})");
  // Stops the test here on a refusal, since the next lines read through r.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped_tools, std::vector<std::string>{"bash"});
  EXPECT_EQ(r->chat.tools->size(), 1u);
}

TEST(MessagesAnswer, FromAChatCompletion) {
  // The request supplies what a completion may lack, here the model name "claude".
  auto request = read_messages_request(R"({"model":"claude","max_tokens":9,"messages":[],"stop_sequences":["END"]})");
  ASSERT_TRUE(request);
  const ChatCompletionRequest& chat = request->chat;
  // A full answer: the reasoning comes first as a thinking block with an empty signature, then the
  // text, then the tool calls. Arguments are parsed back into objects, and "oops", which is not
  // JSON, becomes an empty input instead of failing the answer. The completion's own model "local"
  // wins over the one in the request.
  EXPECT_EQ(write_messages_answer(
                R"({"id":"c1","model":"local","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant",)"
                R"("reasoning_content":"think","content":"Reading.","tool_calls":[{"id":"call_1","type":"function",)"
                R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}},{"id":"call_2","type":"function","function":{"name":"x","arguments":"oops"}}]}}],)"
                R"("usage":{"prompt_tokens":10,"completion_tokens":3}})",
                chat),
            R"({"id":"msg_c1","type":"message","role":"assistant","model":"local","content":[)"
            R"({"type":"thinking","thinking":"think","signature":""},{"type":"text","text":"Reading."},)"
            R"({"type":"tool_use","id":"call_1","name":"read","input":{"path":"a"}},{"type":"tool_use","id":"call_2","name":"x","input":{}}],)"
            R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":null,)"
            R"("cache_read_input_tokens":null,"output_tokens":3,"output_tokens_details":null}})");
  // A sparse answer: without an id, model or usage it gets a fixed id, the request's model and
  // zero counts. The finish reason "stop" becomes "stop_sequence" here because the completion also
  // names the matched text "END".
  EXPECT_EQ(write_messages_answer(R"({"choices":[{"finish_reason":"stop","stop_reason":"END","message":{"content":"a"}}]})", chat),
            R"({"id":"msg_corvanth","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":"a"}],)"
            R"("stop_reason":"stop_sequence","stop_sequence":"END","usage":{"input_tokens":0,"cache_creation_input_tokens":null,)"
            R"("cache_read_input_tokens":null,"output_tokens":0,"output_tokens_details":null}})");
  // Empty text makes no text block, so the content list is empty; "length" turns into
  // "max_tokens".
  EXPECT_NE(write_messages_answer(R"({"choices":[{"finish_reason":"length","message":{"content":""}}]})", chat)
                ->find(R"("content":[],"stop_reason":"max_tokens")"),
            std::string::npos);
  // Text that is not JSON and a body without choices both give no answer, which leaves the caller
  // to report an error.
  EXPECT_FALSE(write_messages_answer("not json", chat));
  EXPECT_FALSE(write_messages_answer(R"({"error":{"message":"x"}})", chat));
}

TEST(MessagesErrors, TypesFollowTheStatus) {
  EXPECT_EQ(error_body(401, "no"), R"({"type":"error","error":{"type":"authentication_error","message":"no"}})");
  // Covers statuses with a type of their own as well as shared ones: 422 counts as an invalid
  // request like 400, and 500, 502 and 504 all give "api_error".
  const std::pair<int, std::string_view> types[] = {
      {400, "invalid_request_error"}, {403, "permission_error"}, {404, "not_found_error"}, {413, "request_too_large"},
      {429, "rate_limit_error"},      {529, "overloaded_error"}, {500, "api_error"},       {502, "api_error"},
      {504, "api_error"},             {422, "invalid_request_error"}};
  for (const auto& [status, type] : types) EXPECT_EQ(error_type(status), type) << status;
  // The message is taken out of the upstream's error object, but its type "rate" is ignored in
  // favour of the one the status 429 gives.
  EXPECT_EQ(translate_error(429, R"({"error":{"message":"slow down","type":"rate"}})"),
            R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  // A body that is not JSON becomes the message itself. The byte 0xff is not valid UTF-8, so it is
  // replaced by "?" to keep the result valid JSON.
  EXPECT_EQ(translate_error(503, "Service \xff Unavailable"),
            R"({"type":"error","error":{"type":"api_error","message":"Service ? Unavailable"}})");
}

// Chat chunks in, Messages events out: every event well formed, blocks
// opened and closed in order, text never inside a tool_use block.
TEST(MessagesStream, TranslatesChunkByChunk) {
  auto request = read_messages_request(R"({"model":"claude","max_tokens":9,"messages":[]})");
  ASSERT_TRUE(request);
  StreamTranslator t(request->chat);
  // Builds one server-sent event, ended by its blank line. The finish reason is pasted in as raw
  // JSON, so a caller passes a string with its quotes, and the default is a bare null.
  auto chunk = [](std::string_view delta, std::string_view finish = "null") {
    return "data: {\"id\":\"c9\",\"model\":\"local\",\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
           ",\"finish_reason\":" + std::string(finish) + "}]}\n\n";
  };
  std::string out;
  const std::string first = chunk(R"({"role":"assistant","reasoning_content":"hm"})");
  // The first 20 bytes end inside the key "model", in the middle of the data line.
  t.feed(first.substr(0, 20), out);
  EXPECT_EQ(out, "");  // an unfinished line is held
  t.feed(first.substr(20), out);
  // Two events in one feed must come out as two separate deltas of the same text block.
  t.feed(chunk(R"({"content":"Hi"})") + chunk(R"({"content":" there"})"), out);
  // Empty arguments open the tool block without sending a delta.
  t.feed(chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]})"), out);
  // Carries no id or name; the index 0 alone ties it to the open call.
  t.feed(chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":"}}]})"), out);
  // Text arriving during a tool call closes block 2 and opens a new text block, 3, even though the
  // arguments so far are just the start of an object.
  t.feed(chunk(R"({"content":"late text"})"), out);
  t.feed(chunk(R"({"tool_calls":[{"index":1,"id":"call_2","function":{"name":"ls","arguments":"{}"}}]})", "\"tool_calls\""), out);
  // Usage arrives after the finish reason, in a chunk with no choices. The closing message_delta
  // has to wait for it to report 7 and 4 tokens.
  t.feed("data: {\"id\":\"c9\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n", out);
  // The stream has already seen [DONE], yet the expected text holds a single message_stop.
  t.finish(out);
  // Five blocks, numbered 0 to 4: thinking, text, tool, text, tool. Each one stops before the next
  // starts. The counts in message_start are zero because the usage is not known yet at that point.
  const std::string want =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_c9\",\"type\":\"message\",\"role\":\"assistant\","
      "\"model\":\"local\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,\"cache_creation_input_tokens\":null,\"cache_read_input_tokens\":null,"
      "\"output_tokens\":0,\"output_tokens_details\":null}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"hm\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\" there\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_1\",\"name\":\"read\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"p\\\":\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\",\"text\":\"late text\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":4,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_2\",\"name\":\"ls\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":4}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
      "\"usage\":{\"input_tokens\":7,\"cache_creation_input_tokens\":null,\"cache_read_input_tokens\":null,"
      "\"output_tokens\":4,\"output_tokens_details\":null}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  EXPECT_EQ(out, want);

  // Failing before any chunk gives the error event alone, with no message_start ahead of it.
  StreamTranslator broken(request->chat);
  std::string tail;
  broken.fail("upstream gone", tail);
  EXPECT_EQ(tail, "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"upstream gone\"}}\n\n");
}

TEST(CountTokens, EstimateIsNeverZero) {
  // Without messages the estimate is 1; the constant 200 in the next case is not added here, or
  // the result would be 100.
  auto empty = read_messages_request(R"({"model":"m","messages":[]})", Body::CountTokens);
  EXPECT_EQ(estimate_input_tokens(empty->chat), 1u);
  auto one = read_messages_request(R"({"model":"m","messages":[{"role":"user","content":"abcd"}]})", Body::CountTokens);
  EXPECT_EQ(estimate_input_tokens(one->chat), 102u);  // (4 + 200) / 2
}

// Calls keep their own id and arguments: pieces without an index but each
// with its own id are two calls (calls without ids: translators_test.cpp).
TEST(MessagesStream, EachCallKeepsItsOwnIdAndArguments) {
  auto request = read_messages_request(R"({"model":"claude","max_tokens":9,"messages":[]})");
  ASSERT_TRUE(request);
  // Wraps one tool call piece in a chunk. It has no finish reason, so these streams are ended by
  // finish alone.
  const auto call = [](std::string_view piece) {
    return "data: {\"id\":\"c9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[" + std::string(piece) + "]}}]}\n\n";
  };
  // Collects the ids of the tool_use blocks in the order they are opened.
  const auto ids_of = [](const std::string& events) {
    std::vector<std::string> ids;
    for (std::size_t at = 0; (at = events.find(R"("type":"tool_use","id":")", at)) != std::string::npos;) {
      // The searched text is 24 characters long, so this moves to the first character of the id,
      // and the next quote ends it.
      at += 24;
      ids.push_back(events.substr(at, events.find('"', at) - at));
    }
    return ids;
  };
  StreamTranslator t(request->chat);
  std::string out;
  // Neither piece has an index, so the differing ids are what separates the calls.
  t.feed(call(R"({"id":"a","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}})"), out);
  t.feed(call(R"({"id":"b","function":{"name":"read","arguments":"{\"path\":\"b.txt\"}"}})"), out);
  t.finish(out);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"a", "b"})) << out;
  // Each set of arguments must appear whole under its own block index, 0 for "a" and 1 for "b".
  EXPECT_NE(out.find(R"("index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\":\"a.txt\"}"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":\"b.txt\"}"})"), std::string::npos) << out;
}

// Arguments that interleave (calls 0, 1, 0, 1) stay with their calls: the
// second call is held back until the first one's arguments end, and the
// blocks go out one after another.
TEST(MessagesStream, InterleavedCallsKeepTheirArguments) {
  auto request = read_messages_request(R"({"model":"claude","max_tokens":9,"messages":[]})");
  ASSERT_TRUE(request);
  const auto call = [](std::string_view piece) {
    return "data: {\"id\":\"c9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[" + std::string(piece) + "]}}]}\n\n";
  };
  StreamTranslator t(request->chat);
  std::string out;
  // Both calls begin with empty arguments, so at this point neither is complete and the second
  // cannot be sent yet.
  t.feed(call(R"({"index":0,"id":"a","function":{"name":"read","arguments":""}})"), out);
  t.feed(call(R"({"index":1,"id":"b","function":{"name":"read","arguments":""}})"), out);
  t.feed(call(R"({"index":0,"function":{"arguments":"{\"path\":"}})"), out);
  t.feed(call(R"({"index":1,"function":{"arguments":"{\"path\":"}})"), out);
  // This piece closes the object of the first call, giving {"path":"a.txt"}; the last piece does
  // the same for the second call.
  t.feed(call(R"({"index":0,"function":{"arguments":"\"a.txt\"}"}})"), out);
  t.feed(call(R"({"index":1,"function":{"arguments":"\"b.txt\"}"}})"), out);
  t.finish(out);
  // Each block's input as a client puts it together; a delta to a block
  // that is not open fails.
  std::vector<std::pair<std::string, std::string>> calls;  // id, input
  // Index of the block that is open now, empty between blocks.
  std::optional<std::uint64_t> open;
  // Events end at a blank line, so each round handles the text up to "\n\n" and then steps over
  // those two characters.
  for (std::size_t at = 0, end; (end = out.find("\n\n", at)) != std::string::npos; at = end + 2) {
    // Adding 6 skips "data: ", leaving just the JSON of the event.
    auto data = read_json(std::string_view(out).substr(out.find("data: ", at) + 6, end - out.find("data: ", at) - 6));
    ASSERT_TRUE(data);
    const std::string& type = *data->find("type")->get_if<std::string>();
    // Used in the three block branches alone, as events such as message_start carry no index.
    const JsonValue* index = data->find("index");
    if (type == "content_block_start") {
      // A start while another block is open would mean that blocks overlap.
      ASSERT_FALSE(open);
      open = *index->get_if<std::uint64_t>();
      calls.emplace_back(*data->find("content_block")->find("id")->get_if<std::string>(), "");
    } else if (type == "content_block_delta") {
      // An empty optional never equals a number, so a delta with no open block fails here as well
      // as one with the wrong index.
      ASSERT_EQ(open, *index->get_if<std::uint64_t>());
      // Blocks do not overlap, so the last entry is the one the delta belongs to.
      calls.back().second += *data->find("delta")->find("partial_json")->get_if<std::string>();
    } else if (type == "content_block_stop") {
      ASSERT_EQ(open, *index->get_if<std::uint64_t>());
      open.reset();
    }
  }
  // The joined deltas must give complete JSON for each call, in the order the calls began.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"a", R"({"path":"a.txt"})"}, {"b", R"({"path":"b.txt"})"}}))
      << out;

  // What is held back is bounded: past it the stream ends as broken.
  StreamTranslator small(request->chat, 64);
  std::string said;
  // The object stays unclosed, so the call remains unfinished and the next one has to be held
  // back.
  small.feed(call(R"({"index":0,"id":"a","function":{"name":"read","arguments":"{"}})"), said);
  // The 100 spaces of arguments alone exceed the limit of 64 given to this translator.
  small.feed(call(R"({"index":1,"id":"b","function":{"name":"read","arguments":")" + std::string(100, ' ') + "\"}}"), said);
  // The failure text names the setting that bounds the held data, and the client is told through
  // an error event in the stream.
  EXPECT_NE(small.failed().find("server.max_translated_stream_bytes"), std::string::npos) << small.failed();
  EXPECT_NE(said.find("event: error"), std::string::npos) << said;
}

}  // namespace
}  // namespace corvanth::api::anthropic
