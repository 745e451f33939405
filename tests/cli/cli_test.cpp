// The built program as a process: exit statuses and the exact lines it prints
// before serving. Every run gets an empty working directory and a home
// without a per-user configuration, unless a case writes one.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace corvanth::testing {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), CORVANTH_BINARY);
    return run_process(args, dir_.path(),
                       {{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}});
  }
  TempDir dir_;
  TempDir home_;
};

constexpr const char* kNotFound =
    "Error: NotFound(\"Configuration file not found: \\\"corvanth.yaml\\\". "
    "Create one from config/default.yaml\")\n";

TEST_F(ProgramTest, NoConfigurationAnywhereIsNotFound) {
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotFound);
  EXPECT_EQ(r.out, "");
}

TEST_F(ProgramTest, NotFoundQuotesTheGivenPath) {
  auto r = run({"--config", "my dir/x\"y.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: NotFound(\"Configuration file not found: \\\"my dir/x\\\\\\\"y.yaml\\\". "
            "Create one from config/default.yaml\")\n");
}

TEST_F(ProgramTest, ValidConfigurationStartsAndEndsCleanly) {
  dir_.write("corvanth.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
  auto r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(ProgramTest, ValidationErrorLine) {
  dir_.write("corvanth.yaml", "server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Validation(\"server.bind must not be empty\")\n");
}

TEST_F(ProgramTest, ParseErrorLine) {
  dir_.write("custom.yaml", "server:\n  upstream_timeout_secs: \"120\"\n");
  auto r = run({"-ccustom.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Parse(Error(\"server.upstream_timeout_secs: invalid type: string "
            "\\\"120\\\", expected u64\", line: 2, column: 26))\n");
}

TEST_F(ProgramTest, DirectoryIsAReadError) {
  std::filesystem::create_directory(dir_.path() / "conf.d");
  auto r = run({"--config=conf.d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })\n");
}

TEST_F(ProgramTest, InvalidUtf8IsAReadError) {
  dir_.write("corvanth.yaml", "server:\n  bind: \"\xff\"\n");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: FileRead(Custom { kind: InvalidData, error: \"stream did not contain "
            "valid UTF-8\" })\n");
}

TEST_F(ProgramTest, FallsBackToDefaultThenUserFile) {
  home_.write(".config/corvanth/config.yaml", "server:\n  bind: \"\"\n");
  auto user = run({});
  EXPECT_EQ(user.err, "Error: Validation(\"server.bind must not be empty\")\n");
  dir_.write("config/default.yaml", "llm:\n  endpoint: \"\"\n");
  auto fallback = run({});
  EXPECT_EQ(fallback.err, "Error: Validation(\"llm.endpoint must not be empty\")\n");
}

// A broken corvanth.yaml in the working directory proves no file is read.
TEST_F(ProgramTest, HelpAndVersionReadNoFile) {
  dir_.write("corvanth.yaml", "server: [\n");
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Local LLM preprocessor - guards the boundary between workspace and "
                          "remote inference APIs"),
            std::string::npos);
  EXPECT_NE(help.out.find("Usage: corvanth [OPTIONS]"), std::string::npos);
  EXPECT_NE(help.out.find("Configuration file path [default: corvanth.yaml]"), std::string::npos);
  EXPECT_NE(help.out.find("Log level (trace, debug, info, warn, error)"), std::string::npos);
  EXPECT_EQ(run({"-h"}).out, help.out);

  for (const char* flag : {"--version", "-V"}) {
    auto version = run({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvanth 0.1.0\n");
  }
}

TEST_F(ProgramTest, UsageErrorsExitTwoBeforeReadingFiles) {
  dir_.write("corvanth.yaml", "server: [\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", "8080"}, {"--config"}, {"-l"}, {"stray"}, {"-c", "a.yaml", "extra"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: corvanth [OPTIONS]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvanth::testing
