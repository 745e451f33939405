/*
 * Checks which messages fit the local server's context and whether a request stays local or goes
 * remote. local_budget turns a context size into a token budget, select_for_local_budget picks
 * message positions within it, and decide_route combines the model name, the intent of the text
 * and that selection. The arithmetic is the same throughout: two bytes per budget token, and a
 * share of 200 bytes on top of the text of each message that is not a system or developer one.
 */
#include "routing/route.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace corvanth::routing {
namespace {

using api::Role;

api::ChatMessage message(api::Role role, api::MessageContent content) {
  api::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Only the size matters to the budget. The default fill contains no intent word, so it does not
// disturb decide_route either.
api::ChatMessage msg(Role role, std::size_t bytes, char fill = 'x') {
  return message(role, std::string(bytes, fill));
}

// Role initial and text size of each selected message, in order.
std::string roles(const std::vector<api::ChatMessage>& all, const std::vector<std::size_t>& selected) {
  std::string out;
  for (std::size_t i : selected) {
    const api::ChatMessage& m = all[i];
    // Each entry ends in a blank, the last one too, which is why the expected strings do as well.
    out += api::role_name(m.role).substr(0, 1);
    out += std::to_string(api::content_text_size(m.content));
    out += ' ';
  }
  return out;
}

struct TrimCase {
  std::string_view name;
  std::vector<api::ChatMessage> messages;
  std::uint64_t budget;
  std::string_view want;  // role initial + text size per kept message
};

TEST(TrimToLocalBudget, KeepsSystemAndNewestFittingTurns) {
  // 8192 gives 6144 tokens, or 12288 bytes. In WorkedExample the system text leaves 12188; the
  // newest user turn costs 2200 and the assistant's 5200, leaving 4788, too little for the oldest
  // at 5200. The assistant message then goes too, because the kept turns must begin with a user
  // message. Selection runs back from the newest and stops at the first that does not fit, even if
  // an older one would. System and developer messages are kept even when they alone exceed the
  // allowance.
  const std::uint64_t b = local_budget(8192);
  const TrimCase cases[] = {
      {"WorkedExample",
       {msg(Role::System, 100), msg(Role::User, 5000), msg(Role::Assistant, 5000), msg(Role::User, 2000)},
       b, "s100 u2000 "},
      {"WithoutSystem", {msg(Role::User, 5000), msg(Role::Assistant, 5000), msg(Role::User, 2000)}, b,
       "u2000 "},
      {"SystemMovedToFront",
       {msg(Role::User, 10), msg(Role::System, 5), msg(Role::Assistant, 20), msg(Role::User, 30)}, b,
       "s5 u10 a20 u30 "},
      {"OnlyMessageTooLongWithSystem", {msg(Role::System, 3), msg(Role::User, 20000)}, b, "s3 "},
      {"OnlyMessageTooLong", {msg(Role::User, 20000)}, b, ""},
      {"ExactlyTheAllowanceIsKept", {msg(Role::User, 12288 - 200)}, b, "u12088 "},
      {"OneByteOver", {msg(Role::User, 12288 - 199)}, b, ""},
      {"ZeroContext", {msg(Role::System, 1), msg(Role::User, 0)}, local_budget(0), "s1 "},
      {"AssistantAndToolOnlyDropped",
       {msg(Role::User, 20000), msg(Role::Assistant, 10), msg(Role::Tool, 10)}, b, ""},
      {"SystemLargerThanAllowance", {msg(Role::System, 30000), msg(Role::User, 1)}, b, "s30000 "},
      {"DeveloperKeptLikeSystem",
       {msg(Role::User, 10), msg(Role::Developer, 5), msg(Role::Assistant, 20000), msg(Role::User, 30)}, b,
       "d5 u30 "},
      {"ContentlessAssistantCostsOnlyItsShare",
       {msg(Role::User, 12288 - 600), message(Role::Assistant, api::NoContent::Null), msg(Role::User, 0)}, b,
       "u11688 a0 u0 "},
      {"HugeBudgetDoesNotWrap", {msg(Role::User, 1)}, local_budget(UINT64_MAX / 3), "u1 "},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roles(c.messages, select_for_local_budget(c.messages, c.budget)), c.want);
  }
}

TEST(LocalBudget, ThreeQuarters) {
  EXPECT_EQ(local_budget(8192), 6144u);
  EXPECT_EQ(local_budget(0), 0u);
  // 3.75 is rounded down.
  EXPECT_EQ(local_budget(5), 3u);
}

api::ChatCompletionRequest request(std::string model, std::string text) {
  api::ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages.push_back(message(Role::User, std::move(text)));
  r.temperature = 0.5f;
  r.extra.push_back({"seed", api::JsonValue(std::uint64_t{7})});
  return r;
}

TEST(DecideRoute, RulesInOrder) {
  // Used only for its default model name; each case is decided with a fresh configuration below.
  config::Config c;
  using K = RouteDecision::Kind;
  struct Case {
    std::string_view name;
    api::ChatCompletionRequest req;
    std::vector<std::string> fast;
    float threshold;
    K want;
  };
  const Case cases[] = {
      {"ShellAtThreshold", request("gpt", "run the build"), {"SHELL", "META"}, 0.8f, K::FastLocal},
      {"MetaAboveThreshold", request("gpt", "who are you"), {"SHELL", "META"}, 0.8f, K::FastLocal},
      {"DebugGoesRemote", request("gpt", "a bug"), {"SHELL", "META"}, 0.8f, K::Remote},
      {"LowerCaseListName", request("gpt", "run it"), {"shell"}, 0.8f, K::FastLocal},
      {"BelowThreshold", request("gpt", "run it"), {"SHELL"}, 0.81f, K::Remote},
      {"NanThresholdNeverQualifies", request("gpt", "run it"), {"SHELL"}, std::nanf(""), K::Remote},
      {"ExplicitLocalEvenIfUnknown", request(c.llm.model, "hello"), {}, 0.8f, K::ExplicitLocal},
      {"ModelNameIsCaseSensitive", request("QWEN2-VL-7B-INSTRUCT-Q4_K_M", "hello"), {}, 0.8f, K::Remote},
      {"BudgetExceeded", request("gpt", "run " + std::string(20000, 'x')), {"SHELL"}, 0.8f,
       K::BudgetExceeded},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config cfg;
    cfg.routing.fast_local_intents = k.fast;
    cfg.routing.confidence_threshold = k.threshold;
    RouteDecision d = decide_route(k.req, cfg);
    EXPECT_EQ(d.kind, k.want);
    EXPECT_EQ(d.message_count, 1u);
    // Messages are selected for FastLocal alone; ExplicitLocal leaves the list empty as well.
    EXPECT_EQ(d.local_messages.empty(), k.want != K::FastLocal);
  }
}

// A system prompt that fills the local context leaves no turn for the local
// server to answer: the request goes remote.
TEST(DecideRoute, OnlySystemMessagesLeftIsOverBudget) {
  api::ChatCompletionRequest r = request("gpt", "run the build");
  // The system text alone is over the 12288 bytes but is kept regardless, so no room is left for
  // the user's turn.
  r.messages.insert(r.messages.begin(), msg(Role::System, 20000));
  config::Config cfg;
  cfg.routing.fast_local_intents = {"SHELL"};
  const RouteDecision d = decide_route(r, cfg);
  EXPECT_EQ(d.kind, RouteDecision::Kind::BudgetExceeded);
  EXPECT_TRUE(d.local_messages.empty());
  EXPECT_EQ(d.message_count, 2u);
  // What it costs, what the budget is, and the smallest llm.max_context
  // that takes it all.
  EXPECT_EQ(d.conversation_bytes, 20000u + 13u + 200u);
  EXPECT_EQ(d.budget_bytes, 12288u);
  EXPECT_EQ(d.max_context_needed, 13476u);  // 2 * floor(3/4 * 13476) = 20214
  cfg.llm.max_context = d.max_context_needed;
  EXPECT_EQ(decide_route(r, cfg).kind, RouteDecision::Kind::FastLocal);
  // One less gives 2 * floor(3/4 * 13475) = 20212, one byte short of the 20213 needed, which
  // proves that the reported value is the smallest.
  cfg.llm.max_context = d.max_context_needed - 1;
  EXPECT_EQ(decide_route(r, cfg).kind, RouteDecision::Kind::BudgetExceeded);
}

// The result holds positions in the input, not messages. System and developer messages come first
// in their own order, then the others in theirs.
TEST(SelectForLocalBudget, GivesPositionsSystemFirst) {
  const std::vector<api::ChatMessage> ms{msg(Role::User, 10), msg(Role::System, 5), msg(Role::Assistant, 20),
                                         msg(Role::Developer, 1), msg(Role::User, 30)};
  EXPECT_EQ(select_for_local_budget(ms, local_budget(8192)), (std::vector<std::size_t>{1, 3, 0, 2, 4}));
}

TEST(Bypass, OnlyTrueInAnyCase) {
  EXPECT_TRUE(bypass_requested("true"));
  EXPECT_TRUE(bypass_requested("TrUe"));
  EXPECT_FALSE(bypass_requested(std::nullopt));
  // Blanks are not trimmed, so the value must be exactly four letters.
  EXPECT_FALSE(bypass_requested("true "));
  EXPECT_FALSE(bypass_requested("1"));
  EXPECT_FALSE(bypass_requested("yes"));
  // The byte c5 is the letter E with its top bit set. A case folding that ignored that bit would
  // take this for "true".
  EXPECT_FALSE(bypass_requested(std::string_view("tru\xc5", 4)));
}

}  // namespace
}  // namespace corvanth::routing
