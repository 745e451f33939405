/*
 * Checks the translation between Gemini's generateContent API and chat completions: requests go
 * one way, and answers, streams and errors the other. A request is read into its chat form and
 * written out, so each row compares text with text. The stream tests feed chat events to a
 * StreamTranslator, which appends Gemini responses to the caller's string. feed may keep tool
 * calls waiting, and finish writes what is still owed. A translator holds the state of one stream,
 * so each run makes a new one.
 */
#include "api/gemini/gemini.hpp"

#include <gtest/gtest.h>

#include "api/json/read.hpp"

namespace corvanth::api::gemini {
namespace {

// Reads a generateContent body and writes the chat request it becomes.
std::string as_chat(std::string_view body, Method method = Method::Generate) {
  // The model is passed beside the body and wins over one inside it, as the CountTokens row shows
  // with models/x.
  auto r = read_gemini_request(body, "gemini-2.5-pro", method);
  // A refusal is returned as text, so one table can hold accepted and refused bodies.
  if (!r) return "refused: " + r.error().text();
  return write_chat_request(r->chat);
}

// A function call without an id gets one from its content index and part index: the call at
// contents[1].parts[2] becomes call_1_2. Its response has no id either and is matched to it by the
// name read_file. Thought parts and Gemini's own tools are dropped, and type names such as OBJECT
// become lower case. ANY with a single allowed function becomes a choice of that function. If no
// function tools remain, the tool choice is left out too.
TEST(GeminiRequest, BecomesTheChatRequest) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
    // Stream sets stream to true in the chat request, and CountTokens takes its request from
    // inside generateContentRequest.
    Method method = Method::Generate;
  };
  const Case cases[] = {
      {"Plain", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":"hi"}]})"},
      {"StreamSystemAndSettings",
       R"({"systemInstruction":{"parts":[{"text":"a"},{"text":"b"}]},"contents":[{"parts":[{"text":"q"}]}],)"
       R"("generationConfig":{"temperature":0.5,"topP":1,"topK":40,"maxOutputTokens":64,"stopSequences":["END"],)"
       R"("candidateCount":1,"thinkingConfig":{"includeThoughts":true}},"safetySettings":[]})",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"system","content":"a\nb"},{"role":"user","content":"q"}],)"
       R"("temperature":0.5,"top_p":1.0,"max_tokens":64,"stream":true,"stop":["END"],"top_k":40})",
       Method::Stream},
      {"FunctionLoopMatchesResponsesToCalls",
       R"({"contents":[{"role":"user","parts":[{"text":"read it"}]},)"
       R"({"role":"model","parts":[{"text":"hm","thought":true},{"text":"Reading."},{"functionCall":{"name":"read_file","args":{"path":"a.txt"}},"thoughtSignature":"sig"},)"
       R"({"functionCall":{"id":"c9","name":"ls","args":{}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"read_file","response":{"output":"hello"}}},)"
       R"({"functionResponse":{"id":"c9","name":"ls","response":{"files":["a.txt"]}}}]}],)"
       R"("tools":[{"functionDeclarations":[{"name":"read_file","description":"Read","parameters":{"type":"OBJECT","properties":{"path":{"type":"STRING"}}}},)"
       R"({"name":"ls","parametersJsonSchema":{"type":"object"}}]},{"googleSearch":{}}],)"
       R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["ls"]}}})",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":"read it"},)"
       R"({"role":"assistant","content":"Reading.","tool_calls":[{"id":"call_1_2","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}},)"
       R"({"id":"c9","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"hello","tool_call_id":"call_1_2"},{"role":"tool","content":"{\"files\":[\"a.txt\"]}","tool_call_id":"c9"}],)"
       R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}},)"
       R"({"type":"function","function":{"name":"ls","parameters":{"type":"object"}}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"ls"}}})"},
      {"ImagesAndNoneMode",
       R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"AAA"}},{"text":"what"}]}],)"
       R"("tools":[{"functionDeclarations":[{"name":"f"}]}],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},)"
       R"({"type":"text","text":"what"}]}],"tools":[{"type":"function","function":{"name":"f","parameters":{"properties":{},"type":"object"}}}],)"
       R"("tool_choice":"none"})"},
      {"OnlyGeminiToolsLeaveNoTools", R"({"contents":[],"tools":[{"codeExecution":{}}],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})",
       R"({"model":"gemini-2.5-pro","messages":[]})"},
      {"CountTokensWrapsARequest",
       R"({"generateContentRequest":{"model":"models/x","contents":[{"parts":[{"text":"count"}]}]}})",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":"count"}]})", Method::CountTokens},
      {"RefusedPartNamesItsPath", R"({"contents":[{"role":"user","parts":[{"text":"a"},{"fileData":{"fileUri":"gs://x"}}]}]})",
       "refused: contents[0].parts[1]: this kind of part cannot be translated (text, inlineData, functionCall and "
       "functionResponse can)"},
      {"UnknownRole", R"({"contents":[{"role":"system","parts":[]}]})",
       "refused: contents[0].role: unknown role 'system', expected 'user' or 'model'"},
      {"NoContents", R"({"generationConfig":{}})", "refused: contents: field required"},
      {"UnknownCallingMode",
       R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"f"}]}],"toolConfig":{"functionCallingConfig":{"mode":"SOME"}}})",
       "refused: toolConfig.functionCallingConfig.mode: unknown function calling mode 'SOME'"},
      {"BadMaxTokens", R"({"contents":[],"generationConfig":{"maxOutputTokens":-1}})",
       "refused: generationConfig.maxOutputTokens: expected an integer from 0 to 4294967295"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(as_chat(c.in, c.method), c.out) << c.name;
}

// The second call has no id and gets call_r1_1, from the answer's id and the call's index. Its
// arguments are not JSON, so args becomes {} and the answer still succeeds. Reasoning comes first
// as a thought part, then the text, then the calls. The total is added up: 12 + 5 = 17.
TEST(GeminiAnswer, FromAChatCompletion) {
  const std::string chat =
      R"({"id":"r1","model":"qwen","choices":[{"index":0,"message":{"role":"assistant","content":"Hi","reasoning_content":"think",)"
      R"("tool_calls":[{"id":"t1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
      R"({"type":"function","function":{"name":"cat","arguments":"not json"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":5}})";
  EXPECT_EQ(write_gemini_answer(chat, "gemini-2.5-pro"),
            R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"Hi"},)"
            R"({"functionCall":{"id":"t1","name":"ls","args":{"path":"."}}},{"functionCall":{"id":"call_r1_1","name":"cat","args":{}}}],)"
            R"("role":"model"},"finishReason":"STOP","index":0}],)"
            R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":5,"totalTokenCount":17},)"
            R"("modelVersion":"qwen","responseId":"r1"})");
  // With no id, model or usage in the completion, the model argument and a fixed id are used and
  // the counts are 0. The body without choices below gives no answer at all.
  EXPECT_EQ(write_gemini_answer(R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})", "g"),
            R"({"candidates":[{"content":{"parts":[{"text":"x"}],"role":"model"},"finishReason":"MAX_TOKENS","index":0}],)"
            R"("usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0,"totalTokenCount":0},)"
            R"("modelVersion":"g","responseId":"corvanth"})");
  EXPECT_FALSE(write_gemini_answer(R"({"error":"x"})", "g"));
}

// A JSON body gives its error.message, and plain text becomes the message itself. The retry delay
// comes in without a unit and is written with one: 30 becomes 30s.
TEST(GeminiErrors, GoogleShape) {
  EXPECT_EQ(error_body(400, "bad"), R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})");
  EXPECT_EQ(error_body(429, "slow down", "30"),
            R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED","details":[)"
            R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"30s"}]}})");
  EXPECT_EQ(translate_error(503, R"({"error":{"message":"overloaded"}})"),
            R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})");
  EXPECT_EQ(translate_error(500, "plain"), R"({"error":{"code":500,"message":"plain","status":"INTERNAL"}})");
}

// Output includes the thinking tokens: 3 for the candidates and 2 for thoughts give 5, and the 2
// are also told as reasoning. The last check reads the same answer inside a JSON array.
TEST(GeminiUsage, AnswersAndEvents) {
  const std::string_view answer =
      R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3,"thoughtsTokenCount":2}})";
  const TokenUsage whole{.input = 7, .output = 5, .reasoning = 2};
  EXPECT_EQ(answer_usage(answer), whole);
  TokenUsage u;
  // False here, where the event has no finish reason, and true for the finished one below. The
  // counts are taken either way, and with a prompt count alone output is 0, not unset.
  EXPECT_FALSE(event_usage(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":7}})", u));
  EXPECT_EQ(u, (TokenUsage{.input = 7, .output = 0}));
  EXPECT_TRUE(event_usage(answer, u));
  EXPECT_EQ(u, whole);
  EXPECT_EQ(answer_usage("[" + std::string(answer) + "]"), whole);
}

// Wraps a raw JSON delta in one event of a chat stream. The empty line at the end closes the
// event, and tail goes after choices, inside the outer object.
std::string chunk(std::string_view delta, std::string_view tail = "") {
  return "data: {\"id\":\"r1\",\"model\":\"qwen\",\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) + "}]" +
         std::string(tail) + "}\n\n";
}

// Text is passed on piece by piece, but args is an object, so the pieces of a call must be joined
// first: {"pa and th":1} give {"path":1}.
TEST(GeminiStream, TranslatesChunkByChunk) {
  ChatCompletionRequest request;
  request.model = "gemini-2.5-pro";
  const std::string in =
      chunk(R"({"role":"assistant","content":"Hel"})") + chunk(R"({"content":"lo"})") +
      chunk(R"({"tool_calls":[{"index":0,"id":"t1","function":{"name":"ls","arguments":"{\"pa"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"function":{"name":"cat","arguments":"{}"}}]})") +
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n";
  const std::string head = R"({"candidates":[{"content":{"parts":[)";
  const std::string tail = R"(,"modelVersion":"qwen","responseId":"r1"})";
  for (const StreamForm form : {StreamForm::Events, StreamForm::JsonArray}) {
    // Cut at every byte, the stream translates the same.
    std::string whole;
    // The step is just over a seventh of the stream, so at most seven cuts are tried. At 0 the
    // first feed gets an empty piece.
    for (std::size_t cut = 0; cut <= in.size(); cut += in.size() / 7 + 1) {
      StreamTranslator t(request, form);
      std::string out;
      t.feed(std::string_view(in).substr(0, cut), out);
      t.feed(std::string_view(in).substr(cut), out);
      EXPECT_TRUE(t.done());
      t.finish(out);
      // The first cut sets the text that the others must match, and that text is checked against
      // want below.
      if (whole.empty()) whole = out;
      EXPECT_EQ(out, whole) << cut;
      EXPECT_EQ(t.usage(), (TokenUsage{.input = 4, .output = 2}));
    }
    // The second call, the finish reason and the usage, which came in separate events, share the
    // last response. Its total is 4 + 2 = 6.
    const std::string events[] = {
        head + R"({"text":"Hel"}],"role":"model"},"index":0}])" + tail,
        head + R"({"text":"lo"}],"role":"model"},"index":0}])" + tail,
        head + R"({"functionCall":{"id":"t1","name":"ls","args":{"path":1}}}],"role":"model"},"index":0}])" + tail,
        head + R"({"functionCall":{"id":"call_r1_1","name":"cat","args":{}}}],"role":"model"},"finishReason":"STOP","index":0}],)"
               R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6})" + tail,
    };
    std::string want;
    for (std::size_t i = 0; i < std::size(events); ++i) {
      // The same responses are framed in two ways: as events ended by an empty line, or as
      // elements of one JSON array.
      if (form == StreamForm::Events) {
        want += "data: " + events[i] + "\r\n\r\n";
      } else {
        want += (i == 0 ? "[" : ",\r\n") + events[i];
      }
    }
    if (form == StreamForm::JsonArray) want += "]";
    EXPECT_EQ(whole, want);
  }
}

// No finish reason, usage or [DONE] is fed, so finish has to complete the answer alone, with STOP
// and counts of 0.
TEST(GeminiStream, InterleavedCallsGoWholeInOneResponse) {
  ChatCompletionRequest request;
  request.model = "g";
  StreamTranslator t(request, StreamForm::Events);
  std::string out;
  // The first call's arguments never end: the second waits behind it, and
  // both go in the last response (the unfinished arguments as {}).
  t.feed(chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\":"}}]})") +
             chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}}]})"),
         out);
  EXPECT_EQ(out, "");
  t.finish(out);
  EXPECT_EQ(out, R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"id":"a","name":"f","args":{}}},)"
                 R"({"functionCall":{"id":"b","name":"g","args":{}}}],"role":"model"},"finishReason":"STOP","index":0}],)"
                 R"("usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0,"totalTokenCount":0},)"
                 "\"modelVersion\":\"qwen\",\"responseId\":\"r1\"}\r\n\r\n");
}

TEST(GeminiStream, FailsWithAnErrorResponse) {
  ChatCompletionRequest request;
  request.model = "g";
  StreamTranslator events(request, StreamForm::Events);
  std::string out;
  events.feed(chunk(R"({"content":"a"})"), out);
  // feed appends, so the string is emptied to leave just the error event for the check.
  out.clear();
  events.feed("data: {\"error\":{\"message\":\"boom\"}}\n\n", out);
  EXPECT_EQ(out, "data: {\"error\":{\"code\":500,\"message\":\"boom\",\"status\":\"INTERNAL\"}}\r\n\r\n");
  EXPECT_EQ(events.failed(), "boom");
  StreamTranslator array(request, StreamForm::JsonArray);
  out.clear();
  // Failing before anything was written still gives a complete JSON array, with the error as its
  // one element.
  array.fail("cut", out);
  EXPECT_EQ(out, R"([{"error":{"code":500,"message":"cut","status":"INTERNAL"}}])");
  std::string nothing;
  StreamTranslator empty(request, StreamForm::JsonArray);
  // A stream that ends without a chunk still gives one response, with no parts, the request's
  // model and the fixed id.
  empty.feed("data: [DONE]\n\n", nothing);
  empty.finish(nothing);
  EXPECT_EQ(nothing, R"([{"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP","index":0}],)"
                     R"("usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0,"totalTokenCount":0},)"
                     R"("modelVersion":"g","responseId":"corvanth"}])");
}

}  // namespace
}  // namespace corvanth::api::gemini
