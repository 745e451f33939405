// Reading and writing chat request bodies, with Boost.JSON parse + serialize
// of the same bytes as the reference. Counters: bytes/s of body, and bytes
// allocated per request (as a multiple of the body size).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <boost/json/src.hpp>
#include <fmt/format.h>

#include "api/chat/request.hpp"
#include "common/heap.hpp"

namespace {
// Times a chat request's trip through the gateway's reader and writer against Boost.JSON handling
// the same body. The replaced operator new adds each requested size to this counter; both loops
// take its difference around their run, and report turns that into bytes per request relative to
// the body. The bodies are built once by large_body and small_body, before a loop reads the
// counter, so their construction is in neither the time nor the count.
std::atomic<std::size_t> g_allocated{0};
}  // namespace

void* operator new(std::size_t n) {
  // Relaxed order is enough because only the sum matters and no other data is published through
  // it. The size is added before malloc runs, so a failed request counts as well.
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here; asking for 1 byte
  // keeps the two cases apart.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// free matches the malloc in operator new. Nothing is subtracted from the counter: it holds bytes
// requested, not bytes live, so replacing a 100-byte buffer with a 200-byte one counts as 300.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Escapes quote, backslash, newline and tab for use inside a JSON string. Other control characters
// pass through raw, so callers must not supply them; UTF-8 sequences are copied byte for byte.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A coding assistant's request: a long system prompt, `turns` turns with code
// blocks, escapes and non-ASCII text, tool definitions, tool calls and results.
std::string make_body(int turns, int tools, int system_lines) {
  std::string system;
  for (int i = 0; i < system_lines; ++i) {
    system += fmt::format(
        "Rule {}: You are a careful coding assistant. Prefer small diffs; explain \"why\" "
        "briefly; never invent APIs. Résumé of constraints → keep tests green. 日本語もOK.\n",
        i);
  }
  std::string code;
  // Forty lines of 70 or 72 bytes give 2860 bytes before escaping, enough for the 1500 and 600
  // byte excerpts taken below.
  for (int i = 0; i < 40; ++i) {
    code += fmt::format(
        "    if (value_{0} > limit) {{ return fmt::format(\"{{}}\\t{{}}\", \"{0}\", path); }}\n", i);
  }
  std::string b = "{\"model\":\"gpt-4o\",\"messages\":[";
  b += "{\"role\":\"system\",\"content\":\"" + escaped(system) + "\"}";
  for (int t = 0; t < turns; ++t) {
    // The literal parts are already JSON-escaped; only the inserted code goes through escaped.
    // Each message starts with its comma, which works because the system message always comes
    // first.
    b += fmt::format(
        ",{{\"role\":\"user\",\"content\":\"Turn {}: why does this fail? ```cpp\\n{}```\"}}", t,
        escaped(code));
    // With 44 turns, t = 0, 3, ..., 42 makes 15 tool turns of three messages and 29 plain turns of
    // two, so 104 messages with the system one.
    if (t % 3 == 0) {
      b += fmt::format(
          ",{{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{{\"id\":\"call_{0}\","
          "\"type\":\"function\",\"function\":{{\"name\":\"read_file\",\"arguments\":"
          "\"{{\\\"path\\\":\\\"src/file_{0}.cpp\\\",\\\"start\\\":1}}\"}}}}]}}",
          t);
      // The id repeats the call's number, tying the result to its call. The excerpt is cut before
      // escaping, so the cut can't split an escape pair.
      b += fmt::format(",{{\"role\":\"tool\",\"tool_call_id\":\"call_{}\",\"content\":\"{}\"}}",
                       t, escaped(code.substr(0, 1500)));
    } else {
      b += fmt::format(",{{\"role\":\"assistant\",\"content\":\"The check on line {} compares "
                       "the wrong bound — use `>=`. Here is the fix:\\n```cpp\\n{}```\"}}",
                       t, escaped(code.substr(0, 600)));
    }
  }
  b += "],\"tools\":[";
  for (int i = 0; i < tools; ++i) {
    if (i != 0) b += ",";
    b += fmt::format(
        "{{\"type\":\"function\",\"function\":{{\"name\":\"tool_{0}\",\"description\":\"Tool "
        "number {0}: reads, searches or edits files in the workspace.\",\"parameters\":{{"
        "\"type\":\"object\",\"properties\":{{\"path\":{{\"type\":\"string\",\"description\":"
        "\"file path\"}},\"line\":{{\"type\":\"integer\",\"minimum\":1}},\"recursive\":{{"
        "\"type\":\"boolean\"}}}},\"required\":[\"path\"],\"additionalProperties\":false}}}}}}",
        i);
  }
  b += "],\"tool_choice\":\"auto\",\"temperature\":0.2,\"max_tokens\":4096,\"stream\":true,"
       "\"user\":\"dev\",\"metadata\":{\"session\":\"abc\",\"n\":3}}";
  return b;
}

const std::string& large_body() {
  static const std::string b = make_body(44, 20, 80);
  return b;
}
const std::string& small_body() {
  static const std::string b =
      "{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"system\",\"content\":\"You are a "
      "helpful assistant.\"},{\"role\":\"user\",\"content\":\"List the files in the current "
      "directory and explain what the build script does, step by step, in two short "
      "paragraphs. Mention anything unusual — for example a custom toolchain or flags "
      "like -O3 -march=native — and say why it matters. Keep it brief: the reader is a "
      "new contributor who knows C++ but not this repository. Thanks! 🙂 Also: does "
      "`make test` run the fuzzers, or only ctest? And where do the benchmarks live?\"}],"
      "\"temperature\":0.7,\"max_tokens\":512,\"stream\":false,\"user\":\"someone\"}";
  return b;
}

void report(benchmark::State& state, const std::string& body, std::size_t allocated) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  // For example, 600000 bytes over 1000 iterations of a 200-byte body gives 3.0.
  state.counters["alloc_per_body"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations()) /
      static_cast<double>(body.size());
}

void ReadWrite(benchmark::State& state, const std::string& body) {
  std::string out;
  const std::size_t before = g_allocated.load();
  for (auto _ : state) {
    auto r = corvanth::api::read_chat_request(body);
    if (!r) state.SkipWithError(r.error().text().c_str());
    // Clearing keeps the string's capacity, so later iterations can reuse the buffer grown by the
    // first one.
    out.clear();
    corvanth::api::write_chat_request(out, *r);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, body, g_allocated.load() - before);
}

void BoostJson(benchmark::State& state, const std::string& body) {
  const std::size_t before = g_allocated.load();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(body);
    // Unlike ReadWrite, this makes a fresh output string on each iteration, so its allocation is
    // counted every time.
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, body, g_allocated.load() - before);
}

void BM_ReadWrite_Large(benchmark::State& s) { ReadWrite(s, large_body()); }
void BM_BoostJson_Large(benchmark::State& s) { BoostJson(s, large_body()); }
void BM_ReadWrite_Small(benchmark::State& s) { ReadWrite(s, small_body()); }
void BM_BoostJson_Small(benchmark::State& s) { BoostJson(s, small_body()); }

BENCHMARK(BM_ReadWrite_Large);
BENCHMARK(BM_BoostJson_Large);
BENCHMARK(BM_ReadWrite_Small);
BENCHMARK(BM_BoostJson_Small);

}  // namespace

// The gateway's own heap settings, for both sides: without them glibc's
// moving mmap threshold maps and unmaps the reference's 200 KB output on some
// runs and not on others.
int main(int argc, char** argv) {
  // Has to run before the benchmarks allocate, which is why this program has its own main.
  corvanth::tune_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
