#include "api/chat/call_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanth::api {
namespace {

TEST(JsonEnd, EndsWhenItsOutermostValueCloses) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool ended;
  };
  const Case cases[] = {
      {{}, false},
      {{"  "}, false},
      {{"{\"path\":"}, false},
      {{"{\"path\":", "\"a.txt\"}"}, true},
      {{"{\"a\":\"}\""}, false},              // a brace inside a string
      {{"{\"a\":\"\\\"}\""}, false},          // an escaped quote, then a brace inside the string
      {{"{\"a\":\"\\\\\"}"}, true},           // an escaped backslash ends the string
      {{"{\"a\":[{}]", ",\"b\":{}"}, false},  // nested values closed, the object not
      {{"{\"a\":[{}]", ",\"b\":{}}"}, true},
      {{"[1,2]"}, true},
      {{"\"text\""}, true},  // not an object: nothing to wait for
      {{"1"}, true},
  };
  for (const Case& c : cases) {
    JsonEnd end;
    std::string all;
    for (std::string_view p : c.pieces) {
      end.feed(p);
      all += p;
    }
    EXPECT_EQ(end.ended(), c.ended) << all;
  }
}

// Records what the order tells, as a translator would write it.
struct Recorder final : ToolCallOrder::Sink {
  std::vector<std::string> told;
  void open_call(const std::optional<std::string>& id, std::string_view name) override {
    std::string line = "open ";
    line += id ? *id : std::string("(made)");
    line += ' ';
    line += name;
    told.push_back(std::move(line));
  }
  void call_arguments(std::string_view text) override {
    told.back() += ' ';
    told.back() += text;
  }
};

ChunkToolCall piece(std::uint64_t index, std::optional<std::string> id, std::optional<std::string> name,
                    std::string arguments) {
  return ChunkToolCall{index, std::move(id), std::move(name), std::move(arguments)};
}

TEST(ToolCallOrder, InterleavedCallsAreToldOneAfterAnother) {
  ToolCallOrder order;
  Recorder r;
  order.piece(piece(0, "a", "read", ""), r);
  order.piece(piece(1, "b", "grep", ""), r);  // call 0 has no arguments yet: held
  order.piece(piece(0, {}, {}, "{\"path\":"), r);
  order.piece(piece(1, {}, {}, "{\"q\":"), r);
  EXPECT_EQ(order.held_bytes(), std::string("grep{\"q\":").size());
  order.piece(piece(0, {}, {}, "\"a.txt\"}"), r);  // call 0 ends: call 1 opens with what it holds
  order.piece(piece(1, {}, {}, "\"x\"}"), r);
  EXPECT_EQ(r.told, (std::vector<std::string>{"open a read {\"path\": \"a.txt\"}", "open b grep {\"q\": \"x\"}"}));
  EXPECT_EQ(order.held_bytes(), 0u);
}

TEST(ToolCallOrder, SequentialCallsAreToldAsTheyCome) {
  ToolCallOrder order;
  Recorder r;
  order.piece(piece(0, "a", "read", "{}"), r);
  order.piece(piece(1, "b", "ls", "{"), r);
  EXPECT_EQ(r.told.size(), 2u);  // nothing held back
  order.piece(piece(1, {}, {}, "}"), r);
  order.piece(piece(0, {}, {}, "ignored"), r);  // no call open or held has index 0 and no name: dropped
  // Pieces without an index but each with an id are calls of their own.
  order.piece(piece(0, "c", "read", "{}"), r);
  order.piece(piece(0, "d", "read", "{}"), r);
  EXPECT_EQ(r.told, (std::vector<std::string>{"open a read {}", "open b ls { }", "open c read {}", "open d read {}"}));
}

TEST(ToolCallOrder, FlushTellsHeldCallsInOrder) {
  ToolCallOrder order;
  Recorder r;
  order.piece(piece(0, {}, "read", "{\"p\":"), r);
  order.piece(piece(1, {}, "ls", "{}"), r);
  order.piece(piece(2, {}, "cat", "{}"), r);
  order.piece(piece(2, {}, {}, " "), r);  // more of a held call, by its index
  ASSERT_EQ(r.told.size(), 1u);
  order.flush(r);
  EXPECT_EQ(r.told, (std::vector<std::string>{"open (made) read {\"p\":", "open (made) ls {}", "open (made) cat {} "}));
}

}  // namespace
}  // namespace corvanth::api
