// What every stream translator (chat-completions events into Messages,
// Responses or Gemini events) does alike: a line past 1 MiB ends the stream
// with the dialect's error, however it comes; calls without ids get ids of
// their own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "api/anthropic/messages.hpp"
#include "api/gemini/gemini.hpp"
#include "api/responses/responses.hpp"

namespace corvanth::api {
namespace {

struct Translator {
  std::string_view name;
  std::function<std::unique_ptr<ChunkTranslator>()> make;
  // How its stream ends on an event too long: the last event's start, and
  // the error it tells.
  std::string_view failed_event;
  std::string_view failed_error;
  // The ids it gives the first two calls of the upstream's event "c9".
  std::string_view first_id, second_id;
};

const ChatCompletionRequest& request() {
  static const ChatCompletionRequest r = [] {
    ChatCompletionRequest c;
    c.model = "m";
    return c;
  }();
  return r;
}

const std::vector<std::string> kNoCustomTools;

const Translator kTranslators[] = {
    {"messages", [] { return std::make_unique<anthropic::StreamTranslator>(request()); },
     "event: error\ndata: {\"type\":\"error\",",
     R"("error":{"type":"api_error","message":"The upstream sent an event longer than 1 MiB"}})",
     R"("type":"tool_use","id":"toolu_c9_0")", R"("type":"tool_use","id":"toolu_c9_1")"},
    {"responses", [] { return std::make_unique<responses::StreamTranslator>(responses::AnswerContext{"asked", kNoCustomTools}); },
     "event: response.failed\ndata: {\"type\":\"response.failed\",",
     R"("status":"failed","error":{"code":"server_error","message":"The upstream sent an event longer than 1 MiB"})",
     R"("call_id":"call_c9_0")", R"("call_id":"call_c9_1")"},
    {"gemini", [] { return std::make_unique<gemini::StreamTranslator>(request(), gemini::StreamForm::Events); },
     "data: {\"error\":", R"({"code":500,"message":"The upstream sent an event longer than 1 MiB","status":"INTERNAL"})",
     R"({"functionCall":{"id":"call_c9_0","name":"ls","args":{}}})", R"({"functionCall":{"id":"call_c9_1","name":"ls","args":{}}})"},
};

// The last event of `out`: from the start of its last "event:" or, without
// one, "data:" line.
std::string last_event(const std::string& out) {
  std::size_t at = out.rfind("event: ");
  if (at == std::string::npos) at = out.rfind("data: ");
  return at == std::string::npos ? "" : out.substr(at);
}

std::string tool_call(std::string_view piece) {
  return "data: {\"id\":\"c9\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[" + std::string(piece) + "]}}]}\n\n";
}

TEST(StreamTranslators, ALineLongerThanAMebibyteEndsTheStream) {
  const std::string start = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  const std::string piece(64 * 1024, 'y');
  for (const Translator& t : kTranslators) {
    // Cut into pieces without a newline, and whole in one chunk.
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::string(t.name) + (whole ? " whole" : " cut"));
      auto translator = t.make();
      std::string out;
      if (whole) {
        std::string line = start;
        for (int i = 0; i < 17; ++i) line += piece;
        translator->feed(line + "\"}}]}\n\n", out);
      } else {
        translator->feed(start, out);
        for (int i = 0; i < 17; ++i) translator->feed(piece, out);
      }
      EXPECT_EQ(translator->failed(), "The upstream sent an event longer than 1 MiB");
      const std::string last = last_event(out);
      EXPECT_TRUE(last.starts_with(t.failed_event)) << last;
      EXPECT_NE(last.find(t.failed_error), std::string::npos) << last;
      // Nothing follows the error.
      std::string after;
      translator->finish(after);
      translator->feed("data: {\"choices\":[{\"delta\":{\"content\":\"more\"}}]}\n\n", after);
      EXPECT_EQ(after.find("more"), std::string::npos) << after;
    }
  }
}

TEST(StreamTranslators, CallsWithoutIdsGetIdsOfTheirOwn) {
  for (const Translator& t : kTranslators) {
    SCOPED_TRACE(t.name);
    auto translator = t.make();
    std::string out;
    translator->feed(tool_call(R"({"index":0,"function":{"name":"ls","arguments":"{}"}})"), out);
    translator->feed(tool_call(R"({"index":1,"function":{"name":"ls","arguments":"{}"}})"), out);
    translator->finish(out);
    const std::size_t first = out.find(t.first_id);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(t.second_id, first), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace corvanth::api
