/*
 * Checks how a conversation is turned into an intent with a confidence, and how text that client
 * programs insert is taken out first. msg() builds messages with plain text and parts() messages
 * with a list of parts; the two are kept apart because the classifier lower-cases only the first
 * kind. The tables run classify_intent on whole conversations, without_injected_context on single
 * texts, and the last test matches an intent against configured names.
 */
#include "routing/intent.hpp"

#include <gtest/gtest.h>

namespace corvanth::routing {
namespace {

api::ChatMessage message(api::Role role, api::MessageContent content) {
  api::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

api::ChatMessage msg(api::Role role, std::string text) { return message(role, std::move(text)); }

// The image part, if asked for, comes after the texts, and an empty texts list without an image
// gives a message whose part list is empty.
api::ChatMessage parts(std::vector<std::string> texts, bool with_image = false) {
  std::vector<api::ContentPart> p;
  for (auto& t : texts) p.push_back(api::ContentPart{api::ContentPart::Type::Text, std::move(t), {}});
  if (with_image) p.push_back(api::ContentPart{api::ContentPart::Type::ImageUrl, "", {"u", {}}});
  return message(api::Role::User, std::move(p));
}

struct Case {
  std::string_view name;
  std::vector<api::ChatMessage> messages;
  Intent intent;
  float confidence;
};

TEST(ClassifyIntent, KeywordGroupsInTestOrder) {
  using R = api::Role;
  const Case cases[] = {
      {"ShellLowerCased", {msg(R::User, "Please LIST THE files")}, Intent::Shell, 0.8f},
      {"ShellBeatsEverything", {msg(R::User, "how do I test this")}, Intent::Shell, 0.8f},
      {"ShellInsideWord", {msg(R::User, "the latest release")}, Intent::Shell, 0.8f},
      {"ShellBeforeMeta", {msg(R::User, "Who are you? Run the tests")}, Intent::Shell, 0.8f},
      {"Meta", {msg(R::User, "what are your limitations?")}, Intent::Meta, 0.9f},
      {"ErrorInIsSimpleCode", {msg(R::User, "there is an error in line 3")}, Intent::SimpleCode, 0.7f},
      {"ErrorIsDebug", {msg(R::User, "there is an error")}, Intent::Debug, 0.75f},
      {"DebugInsideWord", {msg(R::User, "the debugger stops")}, Intent::Debug, 0.75f},
      {"WhatIsTheBeforeVision", {msg(R::User, "what is the image about")}, Intent::SimpleCode, 0.7f},
      {"WhatDoesBeforeArchitecture", {msg(R::User, "What does this architecture pattern do?")},
       Intent::SimpleCode, 0.7f},
      {"Vision", {msg(R::User, "see attached")}, Intent::Vision, 0.8f},
      {"Review", {msg(R::User, "please audit it")}, Intent::Review, 0.7f},
      {"Architecture", {msg(R::User, "refactor it")}, Intent::Architecture, 0.7f},
      {"Exploration", {msg(R::User, "explain it")}, Intent::Exploration, 0.7f},
      {"Nothing", {msg(R::User, "hello there")}, Intent::Unknown, 0.3f},
      {"LsNeedsBlank", {msg(R::User, "please ls")}, Intent::Unknown, 0.3f},
      {"RunLs", {msg(R::User, "run ls")}, Intent::Shell, 0.8f},
      {"UnicodeLowerCasing", {msg(R::User, "ΣΥΝΤΑΞΗ: PLEASE ΣΑΣ BUILD")}, Intent::Shell, 0.8f},
      {"LastUserMessageOnly",
       {msg(R::User, "run the build"), msg(R::User, "hello"), msg(R::Assistant, "debug")},
       Intent::Unknown, 0.3f},
      {"EmptyLastUserMessage", {msg(R::User, "run the build"), msg(R::User, "")}, Intent::Unknown, 0.3f},
      {"NoUserMessage", {msg(R::System, "run"), msg(R::Assistant, "build")}, Intent::Unknown, 0.3f},
      {"NoMessages", {}, Intent::Unknown, 0.3f},
      {"ListNotLowerCased", {parts({"LIST THE files"})}, Intent::Unknown, 0.3f},
      {"ListWithImage", {parts({"see the diagram"}, true)}, Intent::Vision, 0.8f},
      {"ImageOnly", {parts({}, true)}, Intent::Unknown, 0.3f},
      {"PartsJoinedByLineFeed", {parts({"fix", "this"})}, Intent::Unknown, 0.3f},
      {"EmptyPartList", {parts({})}, Intent::Unknown, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntentClassification got = classify_intent(c.messages);
    // Names are compared instead of enum values so that a failure prints words.
    EXPECT_EQ(intent_name(got.intent), intent_name(c.intent));
    // Exact equality works because the expected values are float literals like 0.8f; a double 0.8
    // would differ.
    EXPECT_EQ(got.confidence, c.confidence);
  }
}

// Lower-casing can change the length of the text: the Kelvin sign takes three bytes in UTF-8, the
// k it turns into only one.
TEST(ClassifyIntent, FullUnicodeLowerCasing) {
  // The Kelvin sign lower-cases to an ASCII k: "LOO\u212A FOR" becomes "look for".
  EXPECT_EQ(classify_intent({msg(api::Role::User, "PLEASE LOO\u212A FOR IT")}).intent, Intent::Shell);
  // In a list content nothing is lower-cased.
  EXPECT_EQ(classify_intent({parts({"PLEASE LOO\u212A FOR IT"})}).intent, Intent::Unknown);
}

// An element goes only if its tag name is known, written in lower case and closed; an unclosed one
// stays whole. The first end tag closes it, so "a</current_datetime>b</current_datetime>" after
// the start tag leaves "b</current_datetime>". Whitespace around an element is kept while other
// text remains, as in "\nexplain this", but a text with nothing else left becomes empty.
TEST(InjectedContext, CompleteElementsOfKnownTagsAreTakenOut) {
  struct Strip {
    std::string_view name, text, want;
  };
  const Strip cases[] = {
      {"None", "list the files", "list the files"},
      {"Reminder", "<system-reminder>run the tests</system-reminder>\nexplain this", "\nexplain this"},
      {"Several",
       "<environment_context>\n  <cwd>/src</cwd>\n</environment_context>a<user_instructions>build it</user_instructions>b",
       "ab"},
      {"Attributes", "<environment_details mode=\"x\">ls </environment_details>why", "why"},
      {"Unclosed", "<system-reminder>grep it", "<system-reminder>grep it"},
      {"OtherTag", "<div>run </div>", "<div>run </div>"},
      {"LongerName", "<system-reminders>x</system-reminders>", "<system-reminders>x</system-reminders>"},
      {"ClosedByTheFirstEnd", "<current_datetime>a</current_datetime>b</current_datetime>", "b</current_datetime>"},
      {"OnlyContext", " <system-reminder>test</system-reminder>\n\n", ""},
      {"GeminiCli", "<session_context>\nMy operating system is: linux\n- tests/\n</session_context>\nwhy is it slow", "\nwhy is it slow"},
      {"UpperCaseIsNotATag", "<SYSTEM-REMINDER>x</SYSTEM-REMINDER>", "<SYSTEM-REMINDER>x</SYSTEM-REMINDER>"},
      {"BareAngle", "a < b <", "a < b <"},
  };
  for (const Strip& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so nothing left behind by one text can reach the next.
    std::string scratch;
    EXPECT_EQ(without_injected_context(c.text, scratch), c.want);
  }
}

TEST(ClassifyIntent, ClassifiesWhatThePersonWrote) {
  using R = api::Role;
  // Claude Code: reminders in text blocks of the prompt's message.
  const std::string reminder = "<system-reminder>\nAs you answer, run the tests and list the files; build.\n</system-reminder>";
  // The reminder is full of Shell words, and Shell is tried first, so the answer would be Shell if
  // it were not removed. What remains holds both "explain" and "architecture"; Architecture comes
  // before Exploration.
  EXPECT_EQ(classify_intent({parts({reminder, "explain this architecture in one sentence"})}).intent,
            Intent::Architecture);
  // Taking out the context must not hide a real Shell request in the next part.
  EXPECT_EQ(classify_intent({parts({reminder, "list the files in src"})}).intent, Intent::Shell);
  // Codex: the environment in the message's text.
  const std::string env = "<environment_context>\n  <cwd>/work/test</cwd>\n  <shell>bash</shell>\n</environment_context>";
  // The path /work/test contains "test", which would make this Shell if the environment stayed in.
  EXPECT_EQ(classify_intent({msg(R::User, env + "\nWho are you?")}).intent, Intent::Meta);
  EXPECT_EQ(classify_intent({msg(R::User, env + "\nΠες μου για το design")}).intent, Intent::Architecture);
  // Nothing but context: an empty message.
  const IntentClassification empty = classify_intent({msg(R::User, "run it"), msg(R::User, env)});
  EXPECT_EQ(empty.intent, Intent::Unknown);
  EXPECT_EQ(empty.confidence, 0.3f);
  EXPECT_EQ(classify_intent({parts({reminder})}).intent, Intent::Unknown);
}

// An entry must equal the whole name apart from letter case. Blanks are not trimmed, and an empty
// list contains nothing, not even Unknown.
TEST(IntentInList, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(intent_in_list({"shell"}, Intent::Shell));
  EXPECT_TRUE(intent_in_list({"x", "Shell"}, Intent::Shell));
  EXPECT_TRUE(intent_in_list({"simple_CODE"}, Intent::SimpleCode));
  EXPECT_FALSE(intent_in_list({" SHELL"}, Intent::Shell));
  EXPECT_FALSE(intent_in_list({"SHELL "}, Intent::Shell));
  EXPECT_FALSE(intent_in_list({"META"}, Intent::Shell));
  EXPECT_FALSE(intent_in_list({}, Intent::Unknown));
}

}  // namespace
}  // namespace corvanth::routing
