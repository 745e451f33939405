/*
 * Checks the translation between the Responses API and chat completions in both directions:
 * requests become chat requests, whole chat answers become Responses answers, and chat stream
 * chunks become named events. Whole answers and requests are compared as exact text, so member
 * order counts there. Streams are fed to a StreamTranslator, closed with finish or fail, then
 * split by events_of and compared through json_of and canon, where member order does not count.
 * Item ids and output positions tie deltas, done events and the final output together, so several
 * checks depend on the order in which items open and close.
 */
#include "api/responses/responses.hpp"

#include "api/anthropic/messages.hpp"

#include <gtest/gtest.h>

#include <map>

#include "api/json/read.hpp"
#include "api/json/writer.hpp"

namespace corvanth::api::responses {
namespace {

// Folds success and refusal into one string, so a single table can hold translated requests and
// error texts alike. Only the chat part is written out; the other fields of the result need checks
// of their own.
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
  // In CodexTurn the two neighbouring calls share one assistant message with null content, while
  // the reasoning item and the web_search tool leave no trace in the chat request. A custom tool
  // has no chat counterpart, so it becomes a function with one string argument: the input ***
  // Begin Patch turns into the arguments {"input":"*** Begin Patch"}, and the tool description
  // gains a sentence telling the model so.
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
  // These results do not show in the chat text: that the request continues an earlier response,
  // which tools were custom, and which were dropped. A dropped tool is listed by its type, and a
  // namespace also by its name, as in namespace:goals.
  auto r = read_responses_request(
      R"({"model":"m","input":"x","previous_response_id":"resp_1","tools":[{"type":"custom","name":"apply_patch"},{"type":"local_shell"},{"type":"namespace","name":"goals","tools":[]}]})");
  // Stops here on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->continues_response);
  EXPECT_EQ(r->custom_tools, std::vector<std::string>{"apply_patch"});
  EXPECT_EQ(r->dropped_tools, (std::vector<std::string>{"local_shell", "namespace:goals"}));
}

TEST(ResponsesAnswer, FromAChatCompletion) {
  const std::vector<std::string> custom{"apply_patch"};
  // The first value is the model to report when the answer names none. The second lists the tools
  // that were custom in the request: a chat answer shows them as plain functions, so this list is
  // what turns the apply_patch call back into a custom_tool_call.
  const AnswerContext asked{"asked-model", custom};
  // Ids are built from the completion's id and the item's place in the output: c1 gives resp_c1,
  // then rs_c1_0, msg_c1_1, fc_c1_2 and ctc_c1_3, with one count running across the item types.
  // The custom call's arguments are unwrapped to the bare input text, and the total is 10 + 3 = 13
  // although the chat usage gives no total.
  EXPECT_EQ(
      write_responses_answer(
          R"({"id":"c1","created":1700000000,"model":"local","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant",)"
          R"("reasoning_content":"think","content":"Patching.","tool_calls":[{"id":"call_1","type":"function",)"
          R"("function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}},{"id":"call_2","type":"function",)"
          R"("function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\"}"}}]}}],)"
          R"("usage":{"prompt_tokens":10,"completion_tokens":3}})",
          asked),
      R"({"id":"resp_c1","object":"response","created_at":1700000000,"status":"completed","error":null,"incomplete_details":null,)"
      R"("instructions":null,"model":"local","output":[)"
      R"({"id":"rs_c1_0","type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":"think"}]},)"
      R"({"id":"msg_c1_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Patching.","annotations":[]}]},)"
      R"({"id":"fc_c1_2","type":"function_call","status":"completed","call_id":"call_1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},)"
      R"({"id":"ctc_c1_3","type":"custom_tool_call","status":"completed","call_id":"call_2","name":"apply_patch","input":"*** Begin Patch\n"}],)"
      R"("parallel_tool_calls":true,"tool_choice":"auto","tools":[],"store":false,)"
      R"("usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":13},)"
      R"("metadata":{}})");
  // Cut for length: incomplete, with the reason; the asked model when the
  // answer names none.
  const auto cut = write_responses_answer(R"({"choices":[{"finish_reason":"length","message":{"content":"ab"}}]})", asked);
  ASSERT_TRUE(cut);
  // This answer carries neither an id nor a creation time, so fragments are compared instead of
  // the whole text.
  EXPECT_NE(cut->find(R"("status":"incomplete","error":null,"incomplete_details":{"reason":"max_output_tokens"})"),
            std::string::npos);
  EXPECT_NE(cut->find(R"("model":"asked-model")"), std::string::npos);
  // Text that is not JSON and a JSON object without choices are both refused, so an upstream error
  // body is not passed on as an empty answer.
  EXPECT_FALSE(write_responses_answer("not json", asked));
  EXPECT_FALSE(write_responses_answer(R"({"error":{"message":"x"}})", asked));
}

TEST(ResponsesErrors, OpenAIShape) {
  // The error type follows the status: 400 gives invalid_request_error, 502 gives server_error. A
  // missing param or code is still written, as null.
  EXPECT_EQ(error_body(400, "input: field required", "input"),
            R"({"error":{"message":"input: field required","type":"invalid_request_error","param":"input","code":null}})");
  EXPECT_EQ(error_body(502, "gone", std::nullopt, "upstream_error"),
            R"({"error":{"message":"gone","type":"server_error","param":null,"code":"upstream_error"}})");
}

TEST(ResponsesUsage, FromAnswersAndFinalEvents) {
  EXPECT_EQ(answer_usage(R"({"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})"),
            (TokenUsage{.input = 5, .output = 2}));
  // Valid JSON that is not an object counts as zero usage.
  EXPECT_EQ(answer_usage("[]"), TokenUsage{});
  // Starts from non-zero counts so that two mistakes would show: a delta event that clears them,
  // and a final event that adds to them. After response.completed the result must be 8 and 3, not
  // 9 and 4.
  TokenUsage u{.input = 1, .output = 1};
  EXPECT_FALSE(event_usage(R"({"type":"response.output_text.delta","delta":"x"})", u));
  EXPECT_EQ(u, (TokenUsage{.input = 1, .output = 1}));
  EXPECT_TRUE(event_usage(R"({"type":"response.completed","response":{"usage":{"input_tokens":8,"output_tokens":3}}})", u));
  EXPECT_EQ(u, (TokenUsage{.input = 8, .output = 3}));
}

// The events of a translated stream, read back: each event's name is its
// data's type, and sequence numbers count from 0.
struct Event {
  std::string name;
  JsonValue data;
};

// Checks the framing while it splits the stream. It returns a value, so the ASSERT macros cannot
// be used here; it records a failure and breaks instead, and the caller gets the events read so
// far. Callers therefore check the count or emptiness before they index.
std::vector<Event> events_of(const std::string& sse) {
  std::vector<Event> out;
  std::size_t at = 0;
  for (std::size_t end; (end = sse.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string block = sse.substr(at, end - at);
    const std::size_t nl = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ") && nl != std::string::npos && block.substr(nl + 1).starts_with("data: "))
        << block;
    if (nl == std::string::npos) break;
    // Skips the newline and the six characters of "data: ". In a block "event: x\ndata: {}" the
    // newline is at 8, the name starts at 7 with length 1, and the data starts at 15.
    auto data = read_json(block.substr(nl + 7));
    EXPECT_TRUE(data) << block;
    if (!data) break;
    out.push_back({block.substr(7, nl - 7), std::move(*data)});
    // Looks in the stored element because data has been moved from by now. The pointer leads into
    // the vector, which a later push_back may reallocate, so it is used within this round.
    const std::string* type = out.back().data.find("type")->get_if<std::string>();
    EXPECT_TRUE(type != nullptr && *type == out.back().name) << block;
    // The event is already stored, so its own index is size() - 1, which makes the first number 0.
    // A gap or a repeat fails at the event where it happens.
    const auto* seq = out.back().data.find("sequence_number")->get_if<std::uint64_t>();
    EXPECT_TRUE(seq != nullptr && *seq == out.size() - 1) << block;
  }
  // Text left after the last blank line means an event was not closed. A break above leaves at on
  // the bad block, so this fails as well.
  EXPECT_EQ(at, sse.size());
  return out;
}

std::string json_of(const JsonValue& v) {
  std::string out;
  JsonWriter(out).value(v);
  return out;
}

// JSON text in the form json_of writes (members in name order).
std::string canon(const std::string& text) {
  // Lets expected JSON be written in a readable member order and split over lines. A typo in the
  // expected text comes back as "not json: ...", which cannot equal what json_of writes, so the
  // comparison fails and shows it.
  auto v = read_json(text);
  return v ? json_of(*v) : "not json: " + text;
}

TEST(ResponsesStream, TranslatesChunkByChunk) {
  const std::vector<std::string> custom{"apply_patch"};
  StreamTranslator t(AnswerContext{"asked", custom});
  // Both arguments are pasted in as raw JSON, so a finish reason must bring its own quotes, as
  // "\"length\"" does, while the default is a bare null.
  auto chunk = [](std::string_view delta, std::string_view finish = "null") {
    return "data: {\"id\":\"c9\",\"model\":\"local\",\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
           ",\"finish_reason\":" + std::string(finish) + "}]}\n\n";
  };
  std::string out;
  // The first event says when the answer was made: the response's time.
  std::string first = chunk(R"({"role":"assistant","reasoning_content":"hm"})");
  first.insert(first.find(",\"model\""), ",\"created\":1700000123");
  // The first 20 bytes end inside the key "created", so the translator has to join two feeds
  // before it can parse the line.
  t.feed(first.substr(0, 20), out);
  EXPECT_EQ(out, "");  // an unfinished line is held
  t.feed(first.substr(20), out);
  // Two events in one feed, the opposite of the split above. The first content also has to close
  // the open reasoning item before the message item starts.
  t.feed(chunk(R"({"content":"Hi"})") + chunk(R"({"content":" there"})"), out);
  // Empty arguments open the item but give no delta event, so the three chunks of this call
  // produce two argument deltas.
  t.feed(chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"shell","arguments":""}}]})"), out);
  t.feed(chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"c\":"}}]})"), out);
  t.feed(chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"), out);
  // So far the arguments hold just the wrapper {"input": and none of the input text, so no custom
  // input delta is due yet. The next chunk brings the text and the closing brace, which gives the
  // single delta expected below.
  t.feed(chunk(R"({"tool_calls":[{"index":1,"id":"call_2","function":{"name":"apply_patch","arguments":"{\"input\":"}}]})"), out);
  t.feed(chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"\"*** Begin\"}"}}]})", "\"tool_calls\""), out);
  // Usage comes after the finish reason, in a chunk with no choices. The final event has to
  // include it, so it cannot be sent as soon as the finish reason is seen.
  t.feed("data: {\"id\":\"c9\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n", out);
  t.finish(out);
  const std::vector<Event> events = events_of(out);
  std::vector<std::string> names;
  for (const Event& e : events) names.push_back(e.name);
  // Grouped by item: events 0 and 1 open the response, 2 to 7 are the reasoning, 8 to 14 the
  // message, 15 to 19 the function call, 20 to 23 the custom call, and 24 ends the stream. The
  // fixed indexes below rely on these positions.
  const std::vector<std::string> want{
      "response.created", "response.in_progress",
      "response.output_item.added", "response.content_part.added", "response.reasoning_text.delta",
      "response.reasoning_text.done", "response.content_part.done", "response.output_item.done",
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_text.delta", "response.output_text.done", "response.content_part.done",
      "response.output_item.done",
      "response.output_item.added", "response.function_call_arguments.delta", "response.function_call_arguments.delta",
      "response.function_call_arguments.done", "response.output_item.done",
      "response.output_item.added", "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
      "response.output_item.done", "response.completed"};
  EXPECT_EQ(names, want);
  // The comparison above reports the differing names and goes on; this one stops the test before
  // an index could run past the end.
  ASSERT_EQ(events.size(), want.size());
  EXPECT_EQ(json_of(*events[0].data.find("response")),
            canon(R"({"id":"resp_c9","object":"response","created_at":1700000123,"status":"in_progress",)"
                R"("error":null,"incomplete_details":null,"instructions":null,"model":"local","output":[],)"
                R"("parallel_tool_calls":true,"tool_choice":"auto","tools":[],"store":false,"usage":null,"metadata":{}})"));
  EXPECT_EQ(json_of(events[10].data),
            canon(R"({"type":"response.output_text.delta","sequence_number":10,"item_id":"msg_c9_1","output_index":1,"content_index":0,"delta":"Hi","logprobs":[]})"));
  // The done event carries the pieces joined: an empty one, {"c": and 1} make {"c":1}.
  EXPECT_EQ(json_of(events[18].data),
            canon(R"({"type":"response.function_call_arguments.done","sequence_number":18,"item_id":"fc_c9_2","output_index":2,"name":"shell","arguments":"{\"c\":1}"})"));
  EXPECT_EQ(json_of(events[21].data),
            canon(R"({"type":"response.custom_tool_call_input.delta","sequence_number":21,"item_id":"ctc_c9_3","output_index":3,"delta":"*** Begin"})"));
  const JsonValue& done = *events.back().data.find("response");
  EXPECT_EQ(json_of(*done.find("output")),
            canon(R"([{"id":"rs_c9_0","type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":"hm"}]},)"
            R"({"id":"msg_c9_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi there","annotations":[]}]},)"
            R"({"id":"fc_c9_2","type":"function_call","status":"completed","call_id":"call_1","name":"shell","arguments":"{\"c\":1}"},)"
            R"({"id":"ctc_c9_3","type":"custom_tool_call","status":"completed","call_id":"call_2","name":"apply_patch","input":"*** Begin"}])"));
  // The chat usage chunk gives 7 and 4 without a total, so the sum is worked out in translation.
  EXPECT_EQ(json_of(*done.find("usage")->find("total_tokens")), "11");
  EXPECT_EQ(t.usage(), (TokenUsage{.input = 7, .output = 4}));

  // Cut for length: response.incomplete. Broken off: response.failed.
  StreamTranslator cut(AnswerContext{"asked", custom});
  std::string cut_out;
  cut.feed(chunk(R"({"content":"a"})", "\"length\""), cut_out);
  cut.finish(cut_out);
  const auto cut_events = events_of(cut_out);
  ASSERT_FALSE(cut_events.empty());
  EXPECT_EQ(cut_events.back().name, "response.incomplete");
  EXPECT_EQ(json_of(*cut_events.back().data.find("response")->find("incomplete_details")), R"({"reason":"max_output_tokens"})");
  StreamTranslator broken(AnswerContext{"asked", custom});
  std::string broken_out;
  // Nothing was fed, yet the stream must still be well formed: created and in_progress come before
  // failed, which makes three events. With no chunk to name a model, the asked one is reported.
  broken.fail("upstream gone", broken_out);
  const auto broken_events = events_of(broken_out);
  ASSERT_EQ(broken_events.size(), 3u);
  EXPECT_EQ(broken_events[2].name, "response.failed");
  EXPECT_EQ(json_of(*broken_events[2].data.find("response")->find("error")), canon(R"({"code":"server_error","message":"upstream gone"})"));
  EXPECT_EQ(json_of(*broken_events[2].data.find("response")->find("model")), R"("asked")");
  // Broken off inside an item: the failed response lists only done items.
  StreamTranslator midway(AnswerContext{"asked", custom});
  std::string midway_out;
  midway.feed(chunk(R"({"tool_calls":[{"index":0,"id":"call_1","function":{"name":"shell","arguments":"{}"}}]})"), midway_out);
  // Text after a call closes the call's item and opens a message, which is still open when the
  // stream fails. The call is therefore listed as completed and the text a"b is left out.
  midway.feed(chunk(R"({"content":"a\"b"})"), midway_out);
  midway.fail("upstream gone", midway_out);
  const auto midway_events = events_of(midway_out);
  ASSERT_FALSE(midway_events.empty());
  EXPECT_EQ(midway_events.back().name, "response.failed");
  EXPECT_EQ(json_of(*midway_events.back().data.find("response")->find("output")),
            canon(R"([{"id":"fc_c9_0","type":"function_call","status":"completed","call_id":"call_1","name":"shell","arguments":"{}"}])"));
}

// What a stream holds for its final event is bounded (a line too:
// translators_test.cpp). Past it, the stream ends with response.failed and
// lets go of what it held.
TEST(ResponsesStream, WhatItHoldsIsBounded) {
  const std::vector<std::string> custom;
  const std::string delta = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(100, 'x') + "\"}}]}\n\n";
  // The third value is the limit in bytes. Five deltas carry 500 bytes of text and fit; ten more
  // would bring it to 1500, so the limit is crossed during the second loop.
  StreamTranslator held(AnswerContext{"asked", custom, 1000});
  std::string out;
  for (int i = 0; i < 5; ++i) held.feed(delta, out);
  EXPECT_TRUE(held.failed().empty()) << held.failed();
  for (int i = 0; i < 10; ++i) held.feed(delta, out);
  // The reason names the setting, so an operator can tell which limit to raise.
  EXPECT_NE(held.failed().find("server.max_translated_stream_bytes"), std::string::npos) << held.failed();
  // Neither finish nor fail is called here, so feed itself has to write the closing event.
  EXPECT_NE(out.find("event: response.failed"), std::string::npos);
  EXPECT_EQ(out.find("event: response.completed"), std::string::npos);
}

// Arguments that interleave (calls 0, 1, 0, 1) stay with their calls: each
// item's deltas, its done event and the final output hold its own.
TEST(ResponsesStream, InterleavedCallsKeepTheirArguments) {
  const std::vector<std::string> custom;
  const auto call = [](std::string_view piece) {
    return "data: {\"id\":\"c9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[" + std::string(piece) + "]}}]}\n\n";
  };
  StreamTranslator t(AnswerContext{"asked", custom});
  std::string out;
  t.feed(call(R"({"index":0,"id":"a","function":{"name":"read","arguments":"{\"path\":"}})"), out);
  t.feed(call(R"({"index":1,"id":"b","function":{"name":"read","arguments":"{\"path\":"}})"), out);
  // Call 1 has already opened when this piece for call 0 arrives. The index in the piece has to
  // choose the item, not whichever call was opened last, or a.txt would end up in the arguments of
  // call 1.
  t.feed(call(R"({"index":0,"function":{"arguments":"\"a.txt\"}"}})"), out);
  t.feed(call(R"({"index":1,"function":{"arguments":"\"b.txt\"}"}})"), out);
  t.finish(out);
  std::map<std::string, std::string> deltas;  // item id: its deltas put together
  std::vector<std::string> done;
  for (const Event& e : events_of(out)) {
    if (e.name == "response.function_call_arguments.delta") {
      // Keyed by item id, so a delta sent under the wrong id would spoil both joined strings.
      deltas[*e.data.find("item_id")->get_if<std::string>()] += *e.data.find("delta")->get_if<std::string>();
    } else if (e.name == "response.function_call_arguments.done") {
      done.push_back(*e.data.find("arguments")->get_if<std::string>());
    }
  }
  EXPECT_EQ(deltas, (std::map<std::string, std::string>{{"fc_c9_0", R"({"path":"a.txt"})"}, {"fc_c9_1", R"({"path":"b.txt"})"}}));
  // The done events are expected in output order, call 0 before call 1.
  EXPECT_EQ(done, (std::vector<std::string>{R"({"path":"a.txt"})", R"({"path":"b.txt"})"}));
  // Copies the event, because the vector returned by events_of is gone at the end of this
  // statement.
  const Event last = events_of(out).back();
  EXPECT_EQ(json_of(*last.data.find("response")->find("output")),
            canon(R"([{"id":"fc_c9_0","type":"function_call","status":"completed","call_id":"a","name":"read","arguments":"{\"path\":\"a.txt\"}"},)"
                  R"({"id":"fc_c9_1","type":"function_call","status":"completed","call_id":"b","name":"read","arguments":"{\"path\":\"b.txt\"}"}])"));
}

// A temperature or top_p past the float range is refused: translated, it
// would become infinite, then null.
TEST(ResponsesRequest, NumbersPastTheFloatRangeAreRefused) {
  // A number of 61 digits, about 3.3e60: a double can hold it, but a float ends near 3.4e38.
  // Written without an exponent, it also covers long plain integers.
  const std::string huge = "3" + std::string(60, '3');
  auto refused = read_responses_request(R"({"model":"m","input":"hi","temperature":)" + huge + "}");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("temperature"), std::string::npos) << refused.error().text();
  // The limit holds on the negative side and for top_p too.
  EXPECT_FALSE(read_responses_request(R"({"model":"m","input":"hi","top_p":-1e39})"));
  EXPECT_FALSE(anthropic::read_messages_request(R"({"model":"m","max_tokens":1,"messages":[],"temperature":1e39})"));
  // 3e38 lies just under the float maximum, so large values that still fit must pass.
  EXPECT_TRUE(read_responses_request(R"({"model":"m","input":"hi","top_p":0.5,"temperature":3e38})"));
}

}  // namespace
}  // namespace corvanth::api::responses
