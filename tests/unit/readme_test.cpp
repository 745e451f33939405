// README's client sections: each names what its client needs to go through
// the gateway, how large a local context its turns need, and its switches
// for offline use; OpenCode's configuration is valid JSON with the members
// OpenCode reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "api/json/read.hpp"

namespace corvanth {
namespace {

// A README that cannot be opened gives an empty string. section() then finds no heading, and each
// test stops at its first assertion.
std::string readme() {
  std::ifstream in(std::filesystem::path(CORVANTH_SOURCE_DIR) / "README.md");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text of the "## " section with this heading, up to the next one.
std::string section(const std::string& text, std::string_view heading) {
  // The line feeds on both sides make this match a whole heading line, so a longer heading with
  // the same beginning does not count. A heading on the very first line of the text would not be
  // found, as nothing precedes it.
  const std::size_t at = text.find("\n## " + std::string(heading) + "\n");
  if (at == std::string::npos) return {};
  // The search starts one past the match, or it would find this same heading again. "### "
  // headings do not end a section, because the third character after the line feed must be a
  // blank.
  const std::size_t end = text.find("\n## ", at + 1);
  // The last section has no heading after it and runs to the end of the text.
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Readme, EveryClientSectionSaysWhatItNeeds) {
  const std::string text = readme();
  struct Client {
    std::string_view heading;
    std::vector<std::string_view> needs;
  };
  // The entries are looked for as exact text, with their quotes and blanks: writing
  // "autoupdate":false without the blank in the README would fail here although the JSON means the
  // same.
  const Client clients[] = {
      {"Use with Claude Code", {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "llm.max_context", "DISABLE_TELEMETRY",
                                "DISABLE_AUTOUPDATER", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"}},
      {"Use with Codex", {"model_provider", "wire_api = \"responses\"", "env_key", "llm.max_context",
                          "check_for_update_on_startup = false", "[analytics]"}},
      {"Use with Gemini CLI", {"GOOGLE_GEMINI_BASE_URL", "GEMINI_API_KEY", "GEMINI_CLI_TRUST_WORKSPACE=true",
                               "a profile key", "401", "llm.max_context", "disableAutoUpdate", "usageStatisticsEnabled",
                               "GEMINI_TELEMETRY_ENABLED=false"}},
      {"Use with OpenCode", {"~/.config/opencode/opencode.json", "@ai-sdk/openai-compatible", "@ai-sdk/anthropic",
                             "\"apiKey\"", "\"models\"", "-m corvanth/", "llm.max_context", "\"autoupdate\": false",
                             "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1"}},
      {"Use with the GitHub Copilot CLI", {"COPILOT_PROVIDER_BASE_URL", "COPILOT_PROVIDER_API_KEY", "llm.max_context",
                                           "COPILOT_OFFLINE=true", "COPILOT_AUTO_UPDATE=false",
                                           "--disable-client-telemetry"}},
  };
  for (const Client& c : clients) {
    const std::string body = section(text, c.heading);
    // A missing section stops the test here; going on would report each of its needs as missing
    // too.
    ASSERT_FALSE(body.empty()) << c.heading;
    for (const std::string_view need : c.needs) EXPECT_NE(body.find(need), std::string::npos) << c.heading << ": " << need;
  }
}

// Start-up: an address in use is reported after the start-up lines, and
// what the WARN lines at the start may say.
TEST(Readme, StartUpSaysWhereItsErrorsCome) {
  const std::string body = section(readme(), "Command line");
  ASSERT_FALSE(body.empty());
  // These are pieces of prose, so a line break put inside one of them in the README makes the
  // search fail.
  for (const std::string_view need : {"is reported after that line", "AddrInUse", "host names are not allowed",
                                      "an upstream `url` ending in `/`"}) {
    EXPECT_NE(body.find(need), std::string::npos) << need;
  }
}

TEST(Readme, OpenCodesConfigurationIsItsOwn) {
  const std::string body = section(readme(), "Use with OpenCode");
  const std::size_t open = body.find("```json\n");
  ASSERT_NE(open, std::string::npos);
  // The opening fence, three backticks, "json" and a line feed, is 8 characters long. The JSON
  // text therefore starts at open + 8, and the search for the closing fence starts there too, past
  // the opening one.
  const std::size_t close = body.find("```", open + 8);
  auto config = api::read_json(body.substr(open + 8, close - open - 8));
  ASSERT_TRUE(config) << config.error().text();
  const api::JsonValue* providers = config->find("provider");
  ASSERT_NE(providers, nullptr);
  const auto* members = providers->get_if<api::JsonObject>();
  ASSERT_NE(members, nullptr);
  // The count is exact: a provider added to the README's example has to be added here as well.
  ASSERT_EQ(members->size(), 2u);
  for (const api::JsonMember& p : *members) {
    SCOPED_TRACE(p.key);
    ASSERT_NE(p.value.find("npm"), nullptr);
    ASSERT_NE(p.value.find("models"), nullptr);
    const api::JsonValue* options = p.value.find("options");
    ASSERT_NE(options, nullptr);
    EXPECT_NE(options->find("apiKey"), nullptr);
    const api::JsonValue* base = options->find("baseURL");
    ASSERT_NE(base, nullptr);
    // Both providers must name the same local address. Comparing JSON values also fails a base URL
    // that is not a string.
    EXPECT_EQ(*base, api::JsonValue("http://127.0.0.1:8080/v1"));
  }
}

}  // namespace
}  // namespace corvanth
