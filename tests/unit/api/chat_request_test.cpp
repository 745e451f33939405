/*
 * Checks how chat completion requests are read and written back, how custom tools are turned into
 * functions and back, and how token usage is found. Most tests are tables: a JSON text is read,
 * and the value is written again or the error is compared with a literal. The comparisons are
 * exact, so the tables also fix the writer's member order, its number forms and the wording of
 * errors. Custom tools leave as functions in the request and come back as custom calls in an
 * answer or a stream. The usage tests give each text to more than one reader, and all must agree.
 */
#include "api/chat/request.hpp"

#include <gtest/gtest.h>

#include "api/chat/custom_calls.hpp"
#include "api/chat/stream.hpp"

namespace corvanth::api {
namespace {

constexpr std::string_view kMsg = R"("messages":[{"role":"user","content":"hi"}])";

// Builds a request from the required model and messages plus members given as raw JSON. The comma
// is written just when there are members, so body("") is a valid request. The members are not
// checked, which lets the refusal tables pass values of the wrong type. They follow model and
// messages, as in the writer's order, so body can build expected output as well.
std::string body(std::string_view members) {
  return "{\"model\":\"m\"," + std::string(kMsg) + (members.empty() ? "" : ",") +
         std::string(members) + "}";
}

struct RoundTrip {
  std::string_view name;
  std::string in;
  std::string out;
  // A top_p of 1e39 is beyond the largest float32, about 3.4e38. It is written as null and read
  // back as absent, so the two values differ.
  bool rereads_equal = true;  // false where a non-finite float32 was written as null
};

// Known members come out in a fixed order, whatever order they were read in. Null optionals are
// left out, but an assistant's null content and a tool's null parameters stay. Unknown members of
// the request follow, sorted by name, and the last repeat wins: n is 2, then 3, and 3 is written.
// Unknown members of a message are kept too, while those inside content parts, tool calls,
// stream_options and tool_choice are dropped.
TEST(ChatRequest, WritesBackExactly) {
  // GenericNumbers holds the rules for numbers in unknown members. Integers from
  // -9223372036854775808 to 18446744073709551615 keep their digits, and one more becomes the
  // double 1.8446744073709552e19. A fraction or exponent also makes a double, so 1E2 is written
  // 100.0. -0 becomes -0.0 to keep its sign, and 1e-400 underflows to 0.0.
  const RoundTrip cases[] = {
      {"Minimal", R"({"messages":[],"model":"m"})", R"({"model":"m","messages":[]})"},
      {"OptionalsInOrder",
       body(R"("stop":["\n"],"stream":true,"max_tokens":5,"top_p":0.9,"temperature":1,)"
            R"("tool_choice":"auto","stream_options":{"include_usage":false,"x":1})"),
       R"({"model":"m",)" + std::string(kMsg) +
           R"(,"temperature":1.0,"top_p":0.9,"max_tokens":5,"stream":true,)"
           R"("stream_options":{"include_usage":false},"tool_choice":"auto","stop":["\n"]})"},
      {"NullsAreAbsent",
       body(R"("temperature":null,"stream":null,"tools":null,"tool_choice":null,"stop":null)"),
       body("")},
      {"Float32Shortest", body(R"("temperature":0.7,"top_p":0.1)"),
       body(R"("temperature":0.7,"top_p":0.1)")},
      {"Float32Rounds", body(R"("temperature":0.30000000000000004,"top_p":1e39)"),
       body(R"("temperature":0.3,"top_p":null)"), false},
      {"UnknownMembersKeptSorted",
       body(R"("user":"u","n":2,"response_format":{"type":"json","a":[1,-2,1.5,1e300]},"n":3)"),
       body(R"("n":3,"response_format":{"a":[1,-2,1.5,1e300],"type":"json"},"user":"u")")},
      {"MessageExtraAndOptionals",
       R"({"model":"m","messages":[{"reasoning_content":"r","content":"","role":"assistant",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}",)"
       R"("x":1}}],"name":null}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1",)"
       R"("type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"r"}]})"},
      {"ContentParts",
       R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text",)"
       R"("cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"data:x",)"
       R"("detail":"low","y":2}},{"type":"image_url","image_url":{"url":"u","detail":null}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"data:x","detail":"low"}},)"
       R"({"type":"image_url","image_url":{"url":"u"}}]}]})"},
      {"ToolsWithSortedParameters",
       body(R"("tools":[{"function":{"parameters":{"type":"object","properties":{},)"
            R"("required":["a"]},"name":"f","description":"d"},"type":"function"},)"
            R"({"type":"function","function":{"name":"g","description":"","parameters":null}}],)"
            R"("tool_choice":{"function":{"name":"f"},"type":"function","z":0})"),
       body(R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
            R"("parameters":{"properties":{},"required":["a"],"type":"object"}}},)"
            R"({"type":"function","function":{"name":"g","description":"","parameters":null}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"f"}})")},
      {"Escapes",
       R"({"model":"\u00e9\/\ud83d\ude00","messages":[{"role":"user","content":"a\"b\\c\u0001\b\f\n\r\t\u007f"}]})",
       "{\"model\":\"\xc3\xa9/\xf0\x9f\x98\x80\",\"messages\":[{\"role\":\"user\",\"content\":"
       "\"a\\\"b\\\\c\\u0001\\b\\f\\n\\r\\t\x7f\"}]}"},
      {"ShapesOfToolTurns",
       R"({"model":"m","messages":[{"role":"developer","content":"d"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"assistant","tool_calls":[]},{"role":"tool","tool_call_id":"c","content":"r"}],)"
       R"("stop":"END","tools":[{"type":"function","function":{"name":"f","parameters":{},"description":null}}]})",
       R"({"model":"m","messages":[{"role":"developer","content":"d"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"assistant","tool_calls":[]},{"role":"tool","content":"r","tool_call_id":"c"}],)"
       R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"stop":"END"})"},
      {"TrailingTextIgnored", body("") + " garbage \xff {", body("")},
      {"GenericNumbers", body(R"("seed":-0,"big":18446744073709551616,"neg":-9223372036854775808,"u":18446744073709551615,"e":1E2,"small":1e-400)"),
       body(R"("big":1.8446744073709552e19,"e":100.0,"neg":-9223372036854775808,"seed":-0.0,"small":0.0,"u":18446744073709551615)")},
  };
  for (const RoundTrip& c : cases) {
    // A failed ASSERT ends the whole test, not just this row, so the trace is what tells where it
    // stopped.
    SCOPED_TRACE(c.name);
    auto r = read_chat_request(c.in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(write_chat_request(*r), c.out);
    auto again = read_chat_request(write_chat_request(*r));
    ASSERT_TRUE(again);
    if (c.rereads_equal) {
      EXPECT_TRUE(*again == *r);
    }
  }
}

// One text that must be refused. An expected message that ends in * is a prefix: the star is
// removed and the rest of the message may be anything.
struct Refused {
  std::string_view name;
  std::string in;
  // Syntax covers broken JSON and also the limits on nesting depth and number size, as in
  // DeepNesting and HugeExponent. Data covers values that parse but do not fit the request.
  ReadError::Kind kind;
  std::string_view text;  // without the position unless it is given
};

using K = ReadError::Kind;

// The first error in reading order is reported: in DataBeforeLaterSyntax the wrong model wins over
// the broken text after it. Content differs, since a syntax error later in its value wins over an
// earlier part that matches no variant. Errors below the top level open with the path to the
// value, such as tools[0].function.
TEST(ChatRequest, RefusesWithClassAndMessage) {
  // A column is the number of characters read so far, so empty input gives 0. DuplicateModel stops
  // at 20, the end of the second key, before its value is read. MissingModel stops at 15, the
  // closing brace, where absence is first certain. Null content is allowed for an assistant but
  // not for a user or tool. In NullContentBeforeRole the role comes later, yet the error gives
  // column 40, the end of the null, so that position must be kept until the role is known.
  const Refused cases[] = {
      {"Empty", "", K::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"Truncated", R"({"model":"m","messages":[)", K::Syntax,
       "messages: EOF while parsing a list at line 1 column 25"},
      {"BrokenGrammar", R"({"model" "m"})", K::Syntax, "expected `:` at line 1 column 10"},
      {"TrailingComma", R"({"model":"m",})", K::Syntax, "trailing comma at line 1 column 14"},
      {"NotAnObject", R"("hello")", K::Data,
       "invalid type: string \"hello\", expected struct ChatCompletionRequest*"},
      {"ArrayBody", "[1]", K::Data, "invalid type: sequence, expected struct ChatCompletionRequest*"},
      {"MissingModel", R"({"messages":[]})", K::Data, "missing field `model` at line 1 column 15"},
      {"MissingMessages", R"({"model":"m"})", K::Data, "missing field `messages`*"},
      {"DuplicateModel", R"({"model":"a","model":"b","messages":[]})", K::Data,
       "duplicate field `model` at line 1 column 20"},
      {"NullContentOnUser", R"({"model":"m","messages":[{"role":"user","content":null}]})", K::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 54"},
      {"NullContentBeforeRole", R"({"model":"m","messages":[{"content":null,"role":"tool"}]})", K::Data,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 40"},
      {"NoContentOnTool", R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c"}]})", K::Data,
       "messages[0]: missing field `content`*"},
      {"NoRoleWinsOverNoContent", R"({"model":"m","messages":[{}]})", K::Data,
       "messages[0]: missing field `role`*"},
      {"UnknownRole", R"({"model":"m","messages":[{"role":"critic","content":""}]})", K::Data,
       "messages[0].role: unknown variant `critic`, expected one of `system`, `user`, "
       "`assistant`, `tool`, `developer`*"},
      {"StopNumber", body(R"("stop":5)"), K::Data, "stop: invalid type: integer `5`, expected a sequence*"},
      {"StopListOfNumbers", body(R"("stop":["a",1])"), K::Data,
       "stop[1]: invalid type: integer `1`, expected a string*"},
      {"DescriptionNumber", body(R"("tools":[{"type":"function","function":{"name":"f","description":1,"parameters":{}}}])"),
       K::Data, "tools[0].function.description: invalid type: integer `1`, expected a string*"},
      {"CapitalisedRole", R"({"model":"m","messages":[{"content":"","role":"System"}]})", K::Data,
       "messages[0].role: unknown variant `System`*"},
      {"MessageNotObject", R"({"model":"m","messages":[1,2]})", K::Data,
       "messages[0]: invalid type: integer `1`, expected struct ChatMessage*"},
      {"AudioPart",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"input_audio"}]}]})",
       K::Data, "messages[0].content: data did not match any variant of untagged enum MessageContent*"},
      {"SyntaxInsideContentWins",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"bad"}, tru]}]})", K::Syntax,
       "messages[0].content: expected ident*"},
      {"NoParameters", body(R"("tools":[{"type":"function","function":{"name":"f","description":""}}])"),
       K::Data, "tools[0].function: missing field `parameters`*"},
      {"ToolNotObject", body(R"("tools":["x"])"), K::Data,
       "tools[0]: invalid type: string \"x\", expected struct Tool*"},
      {"NegativeMaxTokens", body(R"("max_tokens":-1)"), K::Data,
       "max_tokens: invalid value: integer `-1`, expected u32*"},
      {"MaxTokensTooLarge", body(R"("max_tokens":4294967296)"), K::Data,
       "max_tokens: invalid value: integer `4294967296`, expected u32*"},
      {"FractionalMaxTokens", body(R"("max_tokens":1.0)"), K::Data,
       "max_tokens: invalid type: floating point `1.0`, expected u32*"},
      {"StringTemperature", body(R"("temperature":"0.5")"), K::Data,
       "temperature: invalid type: string \"0.5\", expected f32*"},
      {"StreamOptionsEmpty", body(R"("stream_options":{})"), K::Data,
       "stream_options: missing field `include_usage`*"},
      {"StreamNotBool", body(R"("stream":1)"), K::Data,
       "stream: invalid type: integer `1`, expected a boolean*"},
      {"ToolChoiceWithoutFunction", body(R"("tool_choice":{"type":"function"})"), K::Data,
       "tool_choice: data did not match any variant of untagged enum ToolChoice*"},
      {"ToolChoiceNumber", body(R"("tool_choice":5)"), K::Data,
       "tool_choice: data did not match any variant of untagged enum ToolChoice*"},
      {"DataBeforeLaterSyntax", R"({"model":5, ]})", K::Data,
       "model: invalid type: integer `5`, expected a string*"},
      {"InvalidUtf8", "{\"model\":\"\xff\"}", K::Syntax, "model: invalid unicode code point*"},
      {"LoneSurrogate", R"({"model":"\udc00"})", K::Syntax,
       "model: lone leading surrogate in hex escape*"},
      {"ControlCharacter", "{\"model\":\"a\x01\"}", K::Syntax,
       "model: control character (\\u0000-\\u001F) found while parsing a string*"},
      {"DeepNesting", R"({"model":"m","x":)" + std::string(100000, '['), K::Syntax,
       "x: recursion limit exceeded*"},
      {"HugeExponent", body(R"("x":1e400)"), K::Syntax, "x: number out of range*"},
      {"LeadingZero", body(R"("x":01)"), K::Syntax, "x: invalid number*"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_chat_request(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    const std::string got = r.error().text();
    // The empty check must come first, since back() on an empty view is undefined. For a text of n
    // characters the first n - 1 are compared. A shorter message is taken whole by substr and so
    // does not match.
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(got.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
}

// Model, messages and roles are rewritten independently. An unset model, a null messages pointer
// and AsGiven each leave their part as read, while the stop string and the unknown member k pass
// through in every case.
TEST(ChatRequest, RewritesOnlyWhatItIsAsked) {
  auto r = read_chat_request(
      R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"system","content":"s"}],"stop":"x","k":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(write_chat_request(*r, {.model = std::nullopt, .messages = nullptr, .roles = RoleNames::SystemForDeveloper}),
            R"({"model":"m","messages":[{"role":"system","content":"d"},{"role":"system","content":"s"}],"stop":"x","k":1})");
  // Indices into the request's messages, in the order to write them. Repeats are honoured: 1, 0, 1
  // writes the system message, the developer message and the system message again. The rewrite
  // holds a pointer to the vector, which must live through the call.
  const std::vector<std::size_t> picked{1, 0, 1};
  EXPECT_EQ(write_chat_request(*r, {.model = "local", .messages = &picked, .roles = RoleNames::AsGiven}),
            R"({"model":"local","messages":[{"role":"system","content":"s"},{"role":"developer","content":"d"},)"
            R"({"role":"system","content":"s"}],"stop":"x","k":1})");
  // Written last and with no rewrite, this proves that the two calls above left the request itself
  // unchanged.
  EXPECT_EQ(write_chat_request(*r),
            R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"system","content":"s"}],"stop":"x","k":1})");
}

// Copilot's apply_patch: a custom tool, a choice naming it and a call of it
// in the history.
const std::string kCustom =
    R"({"model":"m","messages":[{"role":"user","content":"patch"},{"role":"assistant","content":null,)"
    R"("tool_calls":[{"id":"c1","type":"custom","custom":{"name":"apply_patch","input":"*** Begin Patch\n"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"done"}],)"
    R"("tools":[{"type":"custom","custom":{"name":"apply_patch","description":"Edit files.",)"
    R"("format":{"type":"grammar","grammar":{"syntax":"lark","definition":"start: x"}}}},)"
    R"({"type":"function","function":{"name":"view","parameters":{}}}],)"
    R"("tool_choice":{"type":"custom","custom":{"name":"apply_patch"}}})";

// A custom tool takes free text where a function takes JSON arguments. Writing one request in both
// forms covers the three places such a tool can appear: the tool list, the tool choice and an
// earlier call. The function view must come out the same both times.
TEST(ChatRequest, CustomToolsAsSentOrAsFunctions) {
  auto r = read_chat_request(kCustom);
  ASSERT_TRUE(r) << r.error().text();
  // As sent (the grammar's members in byte order, as every kept value).
  EXPECT_EQ(write_chat_request(*r),
            R"({"model":"m","messages":[{"role":"user","content":"patch"},{"role":"assistant","content":null,)"
            R"("tool_calls":[{"id":"c1","type":"custom","custom":{"name":"apply_patch","input":"*** Begin Patch\n"}}]},)"
            R"({"role":"tool","content":"done","tool_call_id":"c1"}],)"
            R"("tools":[{"type":"custom","custom":{"name":"apply_patch","description":"Edit files.",)"
            R"("format":{"grammar":{"definition":"start: x","syntax":"lark"},"type":"grammar"}}},)"
            R"({"type":"function","function":{"name":"view","parameters":{}}}],)"
            R"("tool_choice":{"type":"custom","custom":{"name":"apply_patch"}}})");
  // The function tool view is not listed. A list in this form is what custom_calls_in_answer takes
  // to find the calls it must turn back.
  EXPECT_EQ(custom_tool_names(*r), std::vector<std::string>{"apply_patch"});
  Rewrite functions;
  // The custom input becomes the string member input of an object, and that object is itself
  // written as a string. The line break in the patch is thus escaped twice and appears as \\n in
  // the output. The format and its grammar are dropped, and the hint is added to the description
  // after a blank line. The hint is spliced raw into the expected text, so it must hold no
  // character that JSON escapes.
  functions.custom_tools_as_functions = true;
  EXPECT_EQ(write_chat_request(*r, functions),
            R"({"model":"m","messages":[{"role":"user","content":"patch"},{"role":"assistant","content":null,)"
            R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"apply_patch",)"
            R"("arguments":"{\"input\":\"*** Begin Patch\\n\"}"}}]},)"
            R"({"role":"tool","content":"done","tool_call_id":"c1"}],)"
            R"("tools":[{"type":"function","function":{"name":"apply_patch","description":"Edit files.\n\n)" +
                std::string(kFreeformHint) + R"(","parameters":)" + std::string(kFreeformParameters) + R"(}},)"
            R"({"type":"function","function":{"name":"view","parameters":{}}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"apply_patch"}}})");
}

// The type decides which member must be present, and the other one does not stand in for it. A
// tool's error names the missing member, while a tool_choice that fits no form gets one message
// for the whole choice.
TEST(ChatRequest, CustomToolRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("tools":[{"type":"custom","function":{"name":"f","parameters":{}}}])", "tools[0]: missing field `custom`"},
      {R"("tools":[{"type":"function","custom":{"name":"f"}}])", "tools[0]: missing field `function`"},
      {R"("tools":[{"type":"custom","custom":{"description":"d"}}])", "tools[0].custom: missing field `name`"},
      {R"("tool_choice":{"type":"function","custom":{"name":"f"}})",
       "tool_choice: data did not match any variant of untagged enum ToolChoice"},
  };
  for (const auto& [members, want] : cases) {
    SCOPED_TRACE(members);
    auto r = read_chat_request(body(members));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, want.size()), want);
  }
  auto call = read_chat_request(
      R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"custom","custom":{"name":"f"}}]}]})");
  ASSERT_FALSE(call);
  // 47 is the length of the wanted text, which stops before the name of the missing field.
  EXPECT_EQ(call.error().text().substr(0, 47), "messages[0].tool_calls[0].custom: missing field");
}

// The way back for an answer that is not streamed. A call to a listed name becomes a custom call,
// and the string under input in its arguments becomes the input itself. The call to view is not
// listed and stays a function.
TEST(CustomCalls, AWholeAnswerGetsItsCustomCallsBack) {
  const std::vector<std::string> custom{"apply_patch"};
  const std::string answer =
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin\"}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"view","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})";
  // Once a call changes, the whole body is written anew with members sorted by name at each level,
  // so choices moves before id.
  EXPECT_EQ(custom_calls_in_answer(answer, custom),
            R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[)"
            R"({"custom":{"input":"*** Begin","name":"apply_patch"},"id":"c1","type":"custom"},)"
            R"({"function":{"arguments":"{}","name":"view"},"id":"c2","type":"function"}]}}],"id":"x"})");
  // Nothing to change: the body as it came.
  const std::string plain = R"({"id":"x","choices":[{"message":{"content":"hi","tool_calls":[]}}]})";
  EXPECT_EQ(custom_calls_in_answer(plain, custom), plain);
  // An empty list leaves even a call to apply_patch alone. The members of this answer are not
  // sorted, so equality also shows that the body was not written anew.
  EXPECT_EQ(custom_calls_in_answer(answer, {}), answer);
}

// The arguments of a call arrive in pieces that are not valid JSON alone, so the input can be
// taken out just when they are complete. The pieces of c1 are held back while the call to view
// passes at once. A client that stops collecting calls at the finish reason would miss c1 if it
// came any later.
TEST(CustomCalls, AStreamedCallIsToldWholeBeforeItsChoiceFinishes) {
  CustomCallStream s({"apply_patch"});
  const std::string head = R"(data: {"id":"x","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"ok"}}]})";
  const std::string events =
      head + "\n\n"
      R"(data: {"id":"x","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"apply_patch","arguments":""}},)"
      R"({"index":1,"id":"c2","type":"function","function":{"name":"view","arguments":"{}"}}]}}]})" "\n\n"
      R"(data: {"id":"x","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"input\":"}}]}}]})" "\n\n"
      R"(data: {"id":"x","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"*** Begin\"}"}}]}}]})" "\n\n"
      R"(data: {"id":"x","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n"
      R"(data: {"id":"x","model":"m","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})" "\n\n"
      "data: [DONE]\n\n";
  // feed appends, so one string gathers the output of all the calls. Pieces of 7 bytes cut through
  // keys and strings, and the last may be shorter because substr stops at the end.
  std::string out;
  // Cut anywhere, the same events come out.
  for (std::size_t i = 0; i < events.size(); i += 7) s.feed(std::string_view(events).substr(i, 7), out);
  s.finish(out);
  // An event that loses a piece of c1 is written anew with sorted members and is sent even if its
  // delta is then empty, so the two argument pieces leave two empty deltas. The whole call comes
  // in an added event with a null finish_reason. Events with nothing taken out, such as the first
  // and the last three, pass byte for byte.
  EXPECT_EQ(out,
            head + "\n\n"
            R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}","name":"view"},"id":"c2","index":1,"type":"function"}]},"index":0}],"id":"x","model":"m"})" "\n\n"
            R"(data: {"choices":[{"delta":{},"index":0}],"id":"x","model":"m"})" "\n\n"
            R"(data: {"choices":[{"delta":{},"index":0}],"id":"x","model":"m"})" "\n\n"
            R"(data: {"choices":[{"delta":{"tool_calls":[{"custom":{"input":"*** Begin","name":"apply_patch"},"id":"c1","index":0,"type":"custom"}]},"finish_reason":null,"index":0}],"id":"x","model":"m"})" "\n\n"
            R"(data: {"id":"x","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n"
            R"(data: {"id":"x","model":"m","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})" "\n\n"
            "data: [DONE]\n\n");
  EXPECT_TRUE(s.done());
  EXPECT_EQ(s.usage(), (TokenUsage{.input = 9, .output = 4}));
}

// An absent stream, null and false all count as not streaming.
TEST(ChatRequest, StreamingFlag) {
  EXPECT_FALSE(is_streaming(*read_chat_request(body(""))));
  EXPECT_FALSE(is_streaming(*read_chat_request(body(R"("stream":null)"))));
  EXPECT_FALSE(is_streaming(*read_chat_request(body(R"("stream":false)"))));
  EXPECT_TRUE(is_streaming(*read_chat_request(body(R"("stream":true)"))));
}

// Text parts are joined by a line break, and an image between them adds nothing, not even an empty
// line. Content made of images alone gives an empty text.
TEST(ChatRequest, ContentText) {
  auto r = read_chat_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]},)"
      R"({"role":"user","content":"plain"}]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(content_text(r->messages[0].content), "a\nb");
  // The size counts the joining line break: 1 + 1 + 1 = 3.
  EXPECT_EQ(content_text_size(r->messages[0].content), 3u);
  EXPECT_EQ(content_text(r->messages[1].content), "");
  EXPECT_EQ(content_text_size(r->messages[1].content), 0u);
  EXPECT_EQ(content_text(r->messages[2].content), "plain");
}

// Both ways of finding the counts: from the read value, and from the text
// without building it.
TEST(Usage, CountsOnlyIntegerLiterals) {
  struct Case {
    std::string_view json;
    // Two counts by position, kept apart from TokenUsage because the cache counts stand between
    // input and output there: {12, 5} would put the 5 in cache_read.
    struct {
      std::optional<std::uint64_t> input, output;
    } want;
  };
  // A count must be an unsigned integer literal that fits 64 bits: 12.0, 1e2, -1 and -0 leave it
  // unset, and so does 18446744073709551616, one past the largest. Each count stands alone, so a
  // bad prompt_tokens does not spoil completion_tokens. A repeated usage replaces the first whole:
  // the second one with just completion_tokens 3 also clears the earlier prompt_tokens.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})", {12, 5}},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":5}})", {std::nullopt, 5}},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":1e2}})", {}},
      {R"({"usage":{"prompt_tokens":-0,"completion_tokens":0}})", {std::nullopt, 0}},
      {R"({"usage":{"prompt_tokens":"3","completion_tokens":null}})", {}},
      {R"({"usage":{"prompt_tokens":{"n":1},"completion_tokens":[2]}})", {}},
      {R"({"usage":[1,2]})", {}},
      {R"({"usage":null})", {}},
      {R"({"id":"x"})", {}},
      {R"([{"usage":{"prompt_tokens":1,"completion_tokens":2}}])", {}},
      {R"("usage")", {}},
      {R"({"usage":{"prompt_tokens":18446744073709551615}})", {18446744073709551615u, std::nullopt}},
      {R"({"usage":{"prompt_tokens":18446744073709551616}})", {}},
      // Only the top level counts; the last repeat of a member wins.
      {R"({"choices":[{"usage":{"prompt_tokens":7,"completion_tokens":7}}],"x":{"usage":{"prompt_tokens":8}}})", {}},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"completion_tokens":3}})", {std::nullopt, 3}},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":"x","completion_tokens":2,"completion_tokens":4}})", {std::nullopt, 4}},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":null})", {}},
      // Keys are compared as read, escapes decoded.
      {R"({"us\u0061ge":{"prompt_tokens":5,"completion_tok\u0065ns":6}})", {5, 6}},
      {" \n{\"usage\" : { \"prompt_tokens\" : 9 , \"completion_tokens\":10 } }\r\n", {9, 10}},
      // Read from the end when usage comes last: nested objects, texts with
      // braces, escapes before it or inside it, and a last member that only
      // looks like it.
      {R"({"id":"a\"b","usage":{"prompt_tokens":2,"completion_tokens":3,"details":{"cached_tokens":1}}})", {2, 3}},
      {R"({"usage":{"note":"}{","prompt_tokens":2,"completion_tokens":3}})", {2, 3}},
      {R"({"usage":{"prompt_tokens":2,"completion_tokens":3,"k\"":1}})", {2, 3}},
      {R"({"x":{"y":1,"usage":{"prompt_tokens":3}}})", {}},
      {R"({"x":"\",\"usage\":{\"prompt_tokens\":5}}"})", {}},
  };
  for (const Case& c : cases) {
    const TokenUsage want{.input = c.want.input, .output = c.want.output};
    // This reader needs the value built first, while the other two take the text. Text without
    // usage is still a successful read with unset counts, not an error.
    auto v = read_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(read_usage(*v), want) << c.json;
    auto direct = read_document_usage(c.json);
    ASSERT_TRUE(direct) << c.json;
    EXPECT_EQ(*direct, want) << c.json;
    auto answer = read_answer_usage(c.json);
    ASSERT_TRUE(answer) << c.json;
    EXPECT_EQ(*answer, want) << c.json;
  }
}

// The breakdowns: cache reads and writes of the input, reasoning of the
// output, under chat's names or Responses'. Every reader agrees.
TEST(Usage, CacheAndReasoningDetails) {
  // Here want names its members, so a count that a row leaves out must come back unset. An empty
  // names reads chat's prompt_tokens and completion_tokens, and kResponsesUsage reads input_tokens
  // and output_tokens.
  struct Case {
    std::string_view json;
    UsageNames names;
    TokenUsage want;
  };
  // The details are part of the totals and do not change them: with 80 of 100 prompt tokens read
  // from the cache, input stays 100. Zero and absent differ: a cache_write_tokens of 0 gives 0,
  // while an empty details object leaves the count unset.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":80,)"
       R"("cache_write_tokens":5,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":12}}})",
       {},
       {.input = 100, .cache_read = 80, .cache_write = 5, .output = 20, .reasoning = 12}},
      // Present but empty, or not objects: the counts are unknown, not 0.
      {R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"prompt_tokens_details":{},)"
       R"("completion_tokens_details":null}})",
       {},
       {.input = 9, .output = 1}},
      {R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":null}}})",
       {},
       {.input = 9, .output = 1}},
      // A repeated details object replaces the first whole.
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":1},)"
       R"("prompt_tokens_details":{"cached_tokens":3}}})",
       {},
       {.cache_read = 3}},
      // Another API's names are not read.
      {R"({"usage":{"input_tokens":7,"output_tokens":2,"input_tokens_details":{"cached_tokens":6}}})",
       {},
       {}},
      {R"({"usage":{"input_tokens":7,"output_tokens":2,"input_tokens_details":{"cached_tokens":6,)"
       R"("cache_write_tokens":0},"output_tokens_details":{"reasoning_tokens":1},"total_tokens":9}})",
       kResponsesUsage,
       {.input = 7, .cache_read = 6, .cache_write = 0, .output = 2, .reasoning = 1}},
  };
  for (const Case& c : cases) {
    auto v = read_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(read_usage(*v, c.names), c.want) << c.json;
    auto direct = read_document_usage(c.json, c.names);
    ASSERT_TRUE(direct) << c.json;
    EXPECT_EQ(*direct, c.want) << c.json;
    auto answer = read_answer_usage(c.json, c.names);
    ASSERT_TRUE(answer) << c.json;
    EXPECT_EQ(*answer, c.want) << c.json;
  }
}

// The text that cannot be read as one value fails the same way.
TEST(Usage, DocumentFailuresMatchReadingTheValue) {
  // The brackets balance, so depth alone is the reason to refuse this text. The array below views
  // the string, which must therefore outlive it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // In some rows usage is complete before the error, so a reader may not return as soon as it has
  // both counts. Text after the value is refused here, while read_chat_request ignores it.
  const std::string_view bad[] = {
      "",
      "{",
      R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} x)",
      R"({"usage":{"prompt_tokens":1,"completion_tokens":2},})",
      R"({"usage":{"prompt_tokens":01}})",
      R"({"usage":{"prompt_tokens":1e999}})",
      R"({"a":"\x"})",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"tab\there\"}",
      R"({"a":[1,]})",
      R"({"a":tru})",
      deep,
  };
  for (std::string_view text : bad) {
    auto v = read_json(text);
    ASSERT_FALSE(v) << text;
    auto direct = read_document_usage(text);
    ASSERT_FALSE(direct) << text;
    // The message includes the position, so both readers must stop at the same place, not merely
    // both fail.
    EXPECT_EQ(direct.error().text(), v.error().text()) << text;
    EXPECT_EQ(direct.error().kind, v.error().kind) << text;
  }
}

}  // namespace
}  // namespace corvanth::api
