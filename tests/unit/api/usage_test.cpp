// Token counts across the dialects: a chat upstream's usage written into
// each client's API, whole and streamed, and each API's own usage read back
// into the gateway's record, as a passed-through answer is counted.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "api/anthropic/messages.hpp"
#include "api/chat/stream.hpp"
#include "api/gemini/gemini.hpp"
#include "api/json/read.hpp"
#include "api/json/writer.hpp"
#include "api/responses/responses.hpp"

namespace corvanth::api {
namespace {

std::string canon(std::string_view text) {
  auto v = read_json(text);
  if (!v) return "not json: " + std::string(text);
  std::string out;
  JsonWriter(out).value(*v);
  return out;
}

// The value of `key` in the last data line of `text` (an answer, or the
// events of a stream) that holds it; `under` first descends into a member
// (Responses' final event holds its response).
std::string last_member(std::string_view text, std::string_view key, std::string_view under = "") {
  std::string found = "none";
  const auto look = [&](std::string_view json) {
    auto v = read_json(json);
    if (!v) return;
    const JsonValue* at = &*v;
    if (!under.empty() && (at = at->find(under)) == nullptr) return;
    if (const JsonValue* m = at->find(key)) {
      found.clear();
      JsonWriter(found).value(*m);
    }
  };
  if (!text.starts_with("event:") && !text.starts_with("data:")) {
    look(text);
    return found;
  }
  for (std::size_t at = 0; (at = text.find("data: ", at)) != std::string_view::npos;) {
    const std::size_t end = text.find('\n', at);
    look(text.substr(at + 6, end - at - 6));
    at = end;
  }
  return found;
}

const ChatCompletionRequest& request() {
  static const ChatCompletionRequest r = [] {
    ChatCompletionRequest c;
    c.model = "asked";
    return c;
  }();
  return r;
}
const std::vector<std::string> kNoCustomTools;

// A client's dialect as the gateway writes it for a chat upstream.
struct Client {
  std::string_view name;
  std::function<std::optional<std::string>(std::string_view body)> whole;
  std::function<std::unique_ptr<ChunkTranslator>()> stream;
  std::string_view key, under;  // where its usage is, in an answer and in the final event
};

const Client kClients[] = {
    {"messages", [](std::string_view b) { return anthropic::write_messages_answer(b, request()); },
     [] { return std::make_unique<anthropic::StreamTranslator>(request()); }, "usage", ""},
    {"responses", [](std::string_view b) { return responses::write_responses_answer(b, {"asked", kNoCustomTools}); },
     [] { return std::make_unique<responses::StreamTranslator>(responses::AnswerContext{"asked", kNoCustomTools}); },
     "usage", "response"},
    {"gemini", [](std::string_view b) { return gemini::write_gemini_answer(b, "asked"); },
     [] { return std::make_unique<gemini::StreamTranslator>(request(), gemini::StreamForm::Events); },
     "usageMetadata", ""},
};

// Every member a chat upstream may tell, then only the two totals.
constexpr std::string_view kFull =
    R"({"prompt_tokens":1000,"completion_tokens":50,"total_tokens":1050,)"
    R"("prompt_tokens_details":{"cached_tokens":800,"cache_write_tokens":100,"audio_tokens":0},)"
    R"("completion_tokens_details":{"reasoning_tokens":20}})";
constexpr std::string_view kBare = R"({"prompt_tokens":10,"completion_tokens":5})";

TEST(UsageShapes, AChatUpstreamsCountsInEachClientsConvention) {
  struct Case {
    std::string_view client;
    std::string_view usage;  // the chat upstream's
    std::string_view want;   // the client's
  };
  const Case cases[] = {
      // Messages counts cache reads and writes apart from input_tokens;
      // thinking stays inside output_tokens. Unknown: null.
      {"messages", kFull,
       R"({"input_tokens":100,"cache_creation_input_tokens":100,"cache_read_input_tokens":800,"output_tokens":50,)"
       R"("output_tokens_details":{"thinking_tokens":20}})"},
      {"messages", kBare,
       R"({"input_tokens":10,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"output_tokens":5,)"
       R"("output_tokens_details":null})"},
      // Responses counts them inside input_tokens; every member required.
      {"responses", kFull,
       R"({"input_tokens":1000,"input_tokens_details":{"cached_tokens":800,"cache_write_tokens":100},)"
       R"("output_tokens":50,"output_tokens_details":{"reasoning_tokens":20},"total_tokens":1050})"},
      {"responses", kBare,
       R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},)"
       R"("output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})"},
      // Gemini: the cached part inside promptTokenCount, thoughts on top of
      // the candidates; it has no member for cache writes. Unknown: absent.
      {"gemini", kFull,
       R"({"promptTokenCount":1000,"candidatesTokenCount":30,"totalTokenCount":1050,)"
       R"("cachedContentTokenCount":800,"thoughtsTokenCount":20})"},
      {"gemini", kBare, R"({"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":15})"},
  };
  for (const Case& c : cases) {
    const Client& client = *std::find_if(std::begin(kClients), std::end(kClients),
                                         [&](const Client& k) { return k.name == c.client; });
    SCOPED_TRACE(std::string(c.client) + " " + std::string(c.usage));
    const std::string whole = std::string(R"({"id":"c1","model":"up","choices":[{"index":0,"finish_reason":"stop",)") +
                              R"("message":{"role":"assistant","content":"Hi"}}],"usage":)" + std::string(c.usage) + "}";
    const auto answer = client.whole(whole);
    ASSERT_TRUE(answer);
    EXPECT_EQ(last_member(*answer, client.key), canon(c.want)) << *answer;

    const std::string events = std::string(R"(data: {"id":"c1","model":"up","choices":[{"index":0,"delta":{"content":"Hi"}}]})") +
                               "\n\ndata: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n" +
                               "data: {\"id\":\"c1\",\"choices\":[],\"usage\":" + std::string(c.usage) + "}\n\ndata: [DONE]\n\n";
    auto t = client.stream();
    std::string out;
    t->feed(events, out);
    t->finish(out);
    EXPECT_EQ(last_member(out, client.key, client.under), canon(c.want)) << out;
  }
}

// What the gateway records of each API's own answers and events (a
// passed-through call), and of a chat upstream's.
TEST(UsageShapes, EachApisCountsRecordedAsOneUsage) {
  const TokenUsage full{.input = 1000, .cache_read = 800, .cache_write = 100, .output = 50, .reasoning = 20};
  EXPECT_EQ(*read_answer_usage(R"({"id":"c","usage":)" + std::string(kFull) + "}"), full);
  EXPECT_EQ(*read_answer_usage(R"({"id":"c","usage":)" + std::string(kBare) + "}"), (TokenUsage{.input = 10, .output = 5}));

  EXPECT_EQ(anthropic::answer_usage(R"({"usage":{"input_tokens":100,"cache_creation_input_tokens":100,)"
                                    R"("cache_read_input_tokens":800,"output_tokens":50,)"
                                    R"("output_tokens_details":{"thinking_tokens":20}}})"),
            full);
  // null is Messages' "none": unknown, and nothing added to the input.
  EXPECT_EQ(anthropic::answer_usage(R"({"usage":{"input_tokens":9,"cache_creation_input_tokens":null,)"
                                    R"("cache_read_input_tokens":null,"output_tokens":2,"output_tokens_details":null}})"),
            (TokenUsage{.input = 9, .output = 2}));
  // A stream: message_start's counts, then message_delta's, which may
  // restate the input and its cache parts.
  TokenUsage streamed;
  anthropic::event_usage(R"({"type":"message_start","message":{"usage":{"input_tokens":100,)"
                         R"("cache_creation_input_tokens":100,"cache_read_input_tokens":800,"output_tokens":1}}})",
                         streamed);
  EXPECT_EQ(streamed, (TokenUsage{.input = 1000, .cache_read = 800, .cache_write = 100, .output = 1}));
  anthropic::event_usage(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":50}})", streamed);
  EXPECT_EQ(streamed, (TokenUsage{.input = 1000, .cache_read = 800, .cache_write = 100, .output = 50}));
  anthropic::event_usage(R"({"type":"message_delta","delta":{},"usage":{"cache_read_input_tokens":900,"output_tokens":60}})",
                         streamed);
  EXPECT_EQ(streamed, (TokenUsage{.input = 1100, .cache_read = 900, .cache_write = 100, .output = 60}));
  EXPECT_TRUE(anthropic::event_usage(R"({"type":"message_stop"})", streamed));

  const std::string responses_usage =
      R"({"input_tokens":1000,"input_tokens_details":{"cached_tokens":800,"cache_write_tokens":100},)"
      R"("output_tokens":50,"output_tokens_details":{"reasoning_tokens":20},"total_tokens":1050})";
  EXPECT_EQ(responses::answer_usage(R"({"id":"r","usage":)" + responses_usage + "}"), full);
  TokenUsage done;
  EXPECT_TRUE(responses::event_usage(R"({"type":"response.completed","response":{"usage":)" + responses_usage + "}}", done));
  EXPECT_EQ(done, full);

  // Gemini's tool-use prompt is input on top of promptTokenCount.
  const std::string gemini_usage =
      R"({"promptTokenCount":1000,"cachedContentTokenCount":800,"toolUsePromptTokenCount":40,)"
      R"("candidatesTokenCount":30,"thoughtsTokenCount":20,"totalTokenCount":1090})";
  const TokenUsage gemini_full{.input = 1040, .cache_read = 800, .tool_use_prompt = 40, .output = 50, .reasoning = 20};
  EXPECT_EQ(gemini::answer_usage(R"({"candidates":[],"usageMetadata":)" + gemini_usage + "}"), gemini_full);
  TokenUsage events;
  EXPECT_TRUE(gemini::event_usage(R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":)" + gemini_usage + "}", events));
  EXPECT_EQ(events, gemini_full);
}

// Written by one dialect and read back by the same dialect's reader, the
// counts come back as they were, but for what that API has no member for.
TEST(UsageShapes, WrittenAndReadBackByEachApi) {
  const std::string whole = std::string(R"({"choices":[{"message":{"content":"Hi"}}],"usage":)") + std::string(kFull) + "}";
  const TokenUsage full{.input = 1000, .cache_read = 800, .cache_write = 100, .output = 50, .reasoning = 20};
  EXPECT_EQ(anthropic::answer_usage(*anthropic::write_messages_answer(whole, request())), full);
  EXPECT_EQ(responses::answer_usage(*responses::write_responses_answer(whole, {"asked", kNoCustomTools})), full);
  // Gemini has no member for cache writes: they stay in the input.
  EXPECT_EQ(gemini::answer_usage(*gemini::write_gemini_answer(whole, "asked")),
            (TokenUsage{.input = 1000, .cache_read = 800, .output = 50, .reasoning = 20}));
}

}  // namespace
}  // namespace corvanth::api
