/*
 * Checks the command line parser, which takes the arguments with the program name first and hands
 * back its texts, settings and exit status in a Parsed. An empty exit_status means that the run
 * goes on with args; a set one ends it, with the text for the user in out or err.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

namespace corvanth::cli {
namespace {

TEST(CommandLine, ValueForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string config;
    std::optional<std::string> level;
  };
  // A value may be glued to a short option, follow as the next argument, or come after the first
  // '=' of a long option; later '=' signs belong to the value. An empty level counts as given,
  // unlike nullopt, which means that the option was absent.
  const Case cases[] = {
      {{"corvanth"}, "corvanth.yaml", std::nullopt},
      {{"corvanth", "-c", "x.yaml"}, "x.yaml", std::nullopt},
      {{"corvanth", "-cx.yaml"}, "x.yaml", std::nullopt},
      {{"corvanth", "--config=x.yaml"}, "x.yaml", std::nullopt},
      {{"corvanth", "--config", "x.yaml"}, "x.yaml", std::nullopt},
      {{"corvanth", "-l", "debug"}, "corvanth.yaml", "debug"},
      {{"corvanth", "-ldebug", "-c", "a"}, "a", "debug"},
      {{"corvanth", "--log-level=corvanth=warn,info"}, "corvanth.yaml", "corvanth=warn,info"},
      {{"corvanth", "--log-level", ""}, "corvanth.yaml", ""},
      {{"corvanth", "--log-level="}, "corvanth.yaml", ""},
      {{"corvanth", "--log-level=", "-c", "b"}, "b", ""},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.argv);
    ASSERT_FALSE(p.exit_status) << p.err;
    EXPECT_EQ(p.args.config, c.config);
    EXPECT_EQ(p.args.log_level, c.level);
  }
}

TEST(CommandLine, HelpShowsDefaultsAndProgramName) {
  Parsed p = parse({"/usr/local/bin/corvanth", "--help"});
  // An empty exit_status does not equal 0, so this also fails if parse would let the run go on.
  ASSERT_EQ(p.exit_status, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_NE(p.out.find("Usage: corvanth [OPTIONS]"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("--config <CONFIG>"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("--log-level <LOG_LEVEL>"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("[default: corvanth.yaml]"), std::string::npos) << p.out;
}

TEST(CommandLine, VersionLine) {
  Parsed p = parse({"corvanth", "-V"});
  ASSERT_EQ(p.exit_status, 0);
  EXPECT_EQ(p.out, "corvanth 0.1.0\n");
}

TEST(CommandLine, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"corvanth", "--port", "8080"},
      {"corvanth", "-c"},
      {"corvanth", "--log-level"},
      {"corvanth", "positional"},
      {"corvanth", "-x"},
  };
  for (const auto& argv : cases) {
    Parsed p = parse(argv);
    // The message prints argv[1], so a row needs at least one argument after the program name.
    ASSERT_EQ(p.exit_status, 2) << argv[1];
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("Usage: corvanth [OPTIONS]"), std::string::npos) << p.err;
  }
  EXPECT_NE(parse({"corvanth", "--port", "1"}).err.find("'--port'"), std::string::npos);
}

}  // namespace
}  // namespace corvanth::cli
