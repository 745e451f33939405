// Classification of large user messages (the worst case: no keyword, so the
// whole text is scanned), with memchr over the same bytes as the reference;
// and trimming long conversations to the local budget (linear in messages).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "routing/intent.hpp"
#include "routing/route.hpp"

namespace {

using corvanth::api::ChatMessage;
using corvanth::api::Role;

// Measures intent classification on about 1 MiB of generated text, and the selection of messages
// for a local budget as the conversation grows. The classify helper first checks that the text
// gives the expected intent, then times repeated calls on the same messages. The texts are static,
// so they are generated once and reused when the library calls a benchmark again.
ChatMessage message(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

// About 1 MiB of code-like prose that contains no keyword.
std::string no_keyword_text(bool non_ascii) {
  static const char* words[] = {
      "the",  "value",  "returns", "when",   "a",       "pointer", "to",     "member", "struct",
      "for",  "each",   "item",    "in",     "vector",  "and",     "we",     "keep",   "it",
      "sorted", "by",   "key",     "then",   "write",   "out",     "bytes",  "{",      "}",
      "int",  "size_t", "return",  "const",  "auto&",   "x",       "=",      "y;",     "//",
      "if",   "(n",     "<",       "limit)", "while",   "loop",    "over",   "lines",  "of",
      "text", "Value",  "Struct",  "Pointer", "Vector", "Bytes",   "Lines",  "Keep"};
  // The fixed seed gives the same text on every run, so timings stay comparable.
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < (1u << 20)) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += (rng() % 12 == 0) ? '\n' : ' ';
    // The flag is tested first, so the ASCII text draws two numbers per word and the other draws
    // three. The two texts therefore differ in their word sequence too, not just in the added
    // words.
    if (non_ascii && rng() % 50 == 0) s += "café ";
  }
  // The loop can overshoot by part of a word; this cuts the text to exactly 1048576 bytes.
  s.resize(1u << 20);
  return s;
}

void classify(benchmark::State& state, const std::string& text, corvanth::routing::Intent want) {
  std::vector<ChatMessage> messages{message(Role::System, "sys"), message(Role::User, text)};
  // Runs outside the timed loop. If the word list ever produced another intent, the benchmark
  // would report an error rather than time the wrong case.
  if (corvanth::routing::classify_intent(messages).intent != want) {
    state.SkipWithError("unexpected intent");
    return;
  }
  for (auto _ : state) {
    auto c = corvanth::routing::classify_intent(messages);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Classify_NoKeyword(benchmark::State& s) {
  static const std::string t = no_keyword_text(false);
  classify(s, t, corvanth::routing::Intent::Unknown);
}
void BM_Classify_KeywordAtEnd(benchmark::State& s) {
  // The leading space keeps the keyword a separate word even when the cut text ends in the middle
  // of one.
  static const std::string t = no_keyword_text(false) + " explain";
  classify(s, t, corvanth::routing::Intent::Exploration);
}
void BM_Classify_NoKeyword_NonAscii(benchmark::State& s) {
  static const std::string t = no_keyword_text(true);
  classify(s, t, corvanth::routing::Intent::Unknown);
}
void BM_Memchr_Reference(benchmark::State& state) {
  static const std::string t = no_keyword_text(false);
  for (auto _ : state) {
    // No generated text contains byte 1, so memchr has to go through the whole buffer and returns
    // null.
    benchmark::DoNotOptimize(std::memchr(t.data(), '\x01', t.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_TrimToLocalBudget(benchmark::State& state) {
  std::vector<ChatMessage> messages;
  messages.push_back(message(Role::System, std::string(2000, 's')));
  // Adds range(0) messages of 300 bytes, user first. With n of them the content is 2000 + 300n
  // bytes and the budget is twice that: 77000 against 154000 for n = 250.
  for (int64_t i = 0; i < state.range(0); ++i) {
    messages.push_back(message(i % 2 == 0 ? Role::User : Role::Assistant, std::string(300, 'x')));
  }
  // A budget that keeps every message: the worst case, all selected.
  const std::uint64_t budget = static_cast<std::uint64_t>(state.range(0)) * 600 + 4000;
  for (auto _ : state) {
    auto selected = corvanth::routing::select_for_local_budget(messages, budget);
    benchmark::DoNotOptimize(selected.data());
  }
  // Complexity() fits its curve against this value, which leaves out the one system message.
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Classify_NoKeyword);
BENCHMARK(BM_Classify_KeywordAtEnd);
BENCHMARK(BM_Classify_NoKeyword_NonAscii);
BENCHMARK(BM_Memchr_Reference);
// Runs with 250, 256, 512, 1024, 2048 and 4000 messages: both ends plus the powers of two between
// them.
BENCHMARK(BM_TrimToLocalBudget)->RangeMultiplier(2)->Range(250, 4000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
