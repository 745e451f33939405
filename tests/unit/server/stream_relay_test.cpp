/*
 * Checks that token counts are picked out of a streamed answer whose chunks may break anywhere.
 * LineScanner joins chunks into lines and hands on the payload of data lines; stream_usage then
 * reads the counts from one payload. The scanner carries an unfinished line from one feed to the
 * next, so a stream needs a single scanner fed in order.
 */
#include "server/pipeline/stream_relay.hpp"

#include <gtest/gtest.h>

namespace corvanth::server {
namespace {

// Feeds the chunks and returns the counts found, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> counts(const std::vector<std::string>& chunks) {
  // One scanner for all chunks: a new one per chunk would lose lines split between them.
  LineScanner s;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& c : chunks) {
    s.feed(c, [&](std::string_view payload) {
      if (auto u = stream_usage(payload)) out.push_back({u->input.value_or(0), u->output.value_or(0)});
    });
  }
  return out;
}

using Counts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Only a line feed completes a line. Both counts must be present as integers and not both zero,
// while a single zero is kept.
TEST(StreamUsage, LinesAndCounts) {
  const std::string usage = R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":34}})";
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    Counts want;
  };
  const Case cases[] = {
      {"OneEvent", {usage + "\n\n"}, {{12, 34}}},
      {"NoBlankAfterColon", {R"(data:{"usage":{"prompt_tokens":1,"completion_tokens":2}})" "\n"}, {{1, 2}}},
      {"CrLf", {usage + "\r\n\r\n"}, {{12, 34}}},
      {"SplitInsideJson", {usage.substr(0, 30), usage.substr(30) + "\n"}, {{12, 34}}},
      {"SplitAcrossThreeChunks", {"da", "ta: {\"usage\":{\"prompt_tokens\":1,", "\"completion_tokens\":1}}\n"}, {{1, 1}}},
      {"CarriageReturnAloneIsNotALineEnd", {usage + "\r" + usage + "\n"}, {}},
      {"LastLineWithoutLineFeed", {usage}, {}},
      {"RepeatedUsageCountsEachTime", {usage + "\n" + usage + "\n"}, {{12, 34}, {12, 34}}},
      {"NullUsage", {"data: {\"choices\":[],\"usage\":null}\n"}, {}},
      {"ZeroCounts", {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"}, {}},
      {"OneCountZero", {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":3}}\n"}, {{0, 3}}},
      {"CompletionAbsent", {"data: {\"usage\":{\"prompt_tokens\":5}}\n"}, {}},
      {"FractionalCount", {"data: {\"usage\":{\"prompt_tokens\":5.0,\"completion_tokens\":1}}\n"}, {}},
      {"Done", {"data: [DONE]\n"}, {}},
      {"NotJson", {"data: {usage\n"}, {}},
      {"OtherFields", {"event: usage\nid: 3\n: comment\n" + usage.substr(6) + "\n"}, {}},
      {"UpperCaseData", {"DATA: " + usage.substr(6) + "\n"}, {}},
      {"EscapedKey", {R"(data: {"us\u0061ge":{"prompt_tokens":2,"completion_tokens":2}})" "\n"}, {{2, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(counts(c.chunks), c.want) << c.name;
}

// The cap covers the whole line, prefix included, and dropping lasts until the next line feed,
// even across chunks.
TEST(StreamUsage, UnfinishedLineIsCappedAt64KiB) {
  const std::string usage = R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})";
  // A line kept across chunks up to the cap still counts...
  std::string head(LineScanner::kMaxLine - usage.size(), ' ');
  // The padding brings the line to exactly kMaxLine bytes; it sits before the JSON, where blanks
  // mean nothing.
  EXPECT_EQ(counts({usage.substr(0, 6) + head, usage.substr(6) + "\n"}), (Counts{{1, 1}}));
  // ...but a line past the cap is dropped whole, however it is cut: the
  // rest of it, when its line feed comes, is not a line of its own.
  const std::string big = "data: " + std::string(LineScanner::kMaxLine, 'x');
  const std::string line = usage + "\n";
  EXPECT_EQ(counts({big, std::string("\n").append(line)}), (Counts{{1, 1}}));
  // The line feed of the usage line only ends the oversized one, so its counts are lost with it.
  EXPECT_EQ(counts({big, line}), (Counts{}));
  EXPECT_EQ(counts({big + line}), (Counts{}));
  // The first copy ends the dropped line; the second is a line of its own and counts.
  EXPECT_EQ(counts({big.substr(0, 10), big.substr(10), line + line}), (Counts{{1, 1}}));
  // append(line, 6) takes the string from position 6 on, so the text arrives without its "data: "
  // prefix.
  EXPECT_EQ(counts({big, std::string("x").append(line, 6)}), (Counts{}));
}

}  // namespace
}  // namespace corvanth::server
