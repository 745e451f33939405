// The built program as a process: exit statuses and the exact lines it prints
// before serving. Every run gets an empty working directory and a home
// without a per-user configuration, unless a case writes one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace corvanth::testing {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<Child> spawn(std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), CORVANTH_BINARY);
    env.emplace("HOME", home_.path().string());
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    env.emplace("NO_COLOR", "1");
    without_proxies(env);
    return std::make_unique<Child>(args, dir_.path(), env);
  }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), CORVANTH_BINARY);
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    without_proxies(env);
    return run_process(args, dir_.path(), env);
  }
  // Nothing the program sends goes through this machine's proxies.
  static void without_proxies(std::map<std::string, std::optional<std::string>>& env) {
    for (const char* name : kProxyVariables) env.emplace(name, std::nullopt);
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

// A listening socket on a loopback port, so the program finds the port taken.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::regex kLinePrefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) )");

// The port in a "Dashboard: http://127.0.0.1:PORT/" line, or 0.
int dashboard_port(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(R"( corvanth: Dashboard: http://127\.0\.0\.1:([1-9]\d*)/$)")) ? std::stoi(m[1])
                                                                                                            : 0;
}

TEST_F(ProgramTest, StartupLinesThenServes) {
  dir_.write("config/default.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
  auto child = spawn({});
  auto lines = lines_of(child->read_lines(4));
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, kLinePrefix)) << l;
  EXPECT_TRUE(lines[0].ends_with(" corvanth: Starting CORVANTH v0.1.0")) << lines[0];
  // The requested name, although config/default.yaml was used (the default
  // name was not asked for: no warning).
  EXPECT_TRUE(lines[1].ends_with(" corvanth: Configuration loaded from: \"corvanth.yaml\"")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" corvanth::server: Starting CORVANTH proxy server on 127.0.0.1:0"))
      << lines[2];
  // Then where the dashboard is: the port actually bound, which serves.
  const int port = dashboard_port(lines[3]);
  ASSERT_NE(port, 0) << lines[3];
  HttpCall health;
  health.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  const HttpResult r = http_call(health);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find(R"("status":"healthy")"), std::string::npos) << r.body;
}

// Text a client sends that looks like a line of its own, or like terminal
// colours, is written escaped inside one line.
TEST_F(ProgramTest, RequestTextStaysInsideItsLogLine) {
  dir_.write("corvanth.yaml", "server:\n  bind: \"127.0.0.1:0\"\n  upstream_url: \"http://127.0.0.1:1/v1\"\n");
  auto child = spawn({});
  const auto start = lines_of(child->read_lines(4));
  ASSERT_EQ(start.size(), 4u);
  const int port = dashboard_port(start[3]);
  ASSERT_NE(port, 0) << start[3];
  const std::string body = "{\"model\":\"evil\\n2026-01-01T00:00:00Z ERROR fake\\u001b[31m\",\"messages\":[]}";
  http_call(json_post("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", body));
  const std::string out = child->read_lines(5);
  const auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 5u) << out;
  // Every line is one the program began (the request's failure may follow).
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN|ERROR) ThreadId\(\d{2,}\) )")))
        << l;
  }
  EXPECT_TRUE(lines[4].ends_with(" corvanth::server: Chat completion request: model=evil\\n2026-01-01T00:00:00Z ERROR "
                                 "fake\\u{1b}[31m, messages=0, stream=false, bypass=false"))
      << lines[4];
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// What the start says of a configuration that is not what it seems: another
// file than the one asked for, unknown keys, settings that do nothing, an
// upstream URL whose trailing slash doubles, and chains naming no upstream. The existing lines come first, as they were.
TEST_F(ProgramTest, StartupWarnsOfWhatTheConfigurationWillNotDo) {
  dir_.write("config/default.yaml",
             "server:\n  bind: \"127.0.0.1:0\"\n  bnd: x\nllm:\n  top_k: 40\n  temperature: 0.5\n"
             "upstreams:\n  - name: a\n    url: http://127.0.0.1:9/v1\n"
             "  - name: s\n    url: http://u:pw@127.0.0.1:9/v1/?k=secret\n"
             "api_key_profiles:\n  - name: p\n    key: k\n    chain: [a, b]\n");
  auto child = spawn({"-c", "mine.yaml"}, {{"NO_COLOR", "1"}});
  auto lines = lines_of(child->read_lines(9));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(lines[1].ends_with(" corvanth: Configuration loaded from: \"mine.yaml\"")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("Starting CORVANTH proxy server on 127.0.0.1:0")) << lines[2];
  const std::string warn = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN ThreadId\(\d{2,}\) )";
  const std::vector<std::string> want = {
      "corvanth: Configuration file \"mine.yaml\" not found; loaded \"config/default.yaml\" instead",
      "corvanth::config: Unknown configuration key server.bnd (line 3, column 3) is ignored; did you mean bind?",
      "corvanth::config: Configuration key llm.temperature is set but has no effect",
      "corvanth::config: upstreams[1].url ends in '/', and the paths of requests are appended to it as they are, so "
      "its requests go to http://***@127.0.0.1:9/v1//\xe2\x80\xa6?k=***: drop the trailing slash",
      "corvanth::config: api_key_profiles[0].chain names \"b\", which is not an upstream; it is skipped",
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[3 + i], std::regex(warn))) << lines[3 + i];
    EXPECT_TRUE(lines[3 + i].ends_with(want[i])) << lines[3 + i];
  }
  EXPECT_NE(lines[8].find(" corvanth: Dashboard: http://127.0.0.1:"), std::string::npos) << lines[8];
}

// The service manager (systemd's notify socket, here one the test made) is
// told each step: ready once the address is bound, reloading and ready
// again around a SIGHUP reload, stopping when the drain begins.
TEST_F(ProgramTest, TellsTheServiceManagerEachStep) {
  const std::filesystem::path path = dir_.path() / "notify.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{20, 0};  // a failing test, not a synchronisation
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto next = [&] {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
  };
  dir_.write("corvanth.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
  auto child = spawn({}, {{"NOTIFY_SOCKET", path.string()}});
  std::string m = next();
  EXPECT_TRUE(m.starts_with("READY=1\nSTATUS=Serving on 127.0.0.1:")) << m;
  ::kill(child->pid(), SIGHUP);
  m = next();
  EXPECT_TRUE(m.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << m;
  m = next();
  EXPECT_TRUE(m.starts_with("READY=1\n")) << m;
  ::kill(child->pid(), SIGTERM);
  m = next();
  EXPECT_TRUE(m.starts_with("STOPPING=1")) << m;
  EXPECT_EQ(child->wait(), 0);
  ::close(fd);
}

TEST_F(ProgramTest, ColourUnlessNoColorIsNonEmpty) {
  dir_.write("corvanth.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
  auto coloured = spawn({}, {{"NO_COLOR", ""}});
  EXPECT_NE(coloured->read_lines(1).find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  auto plain = spawn({}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain->read_lines(3).find('\x1b'), std::string::npos);
}

TEST_F(ProgramTest, TakenPortGivesThreeLinesThenTheError) {
  TakenPort taken;
  dir_.write("corvanth.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(taken.port()) +
                                  "\"\nlogging:\n  file: logs/gw.log\n");
  auto child = spawn({});
  std::string out, err;
  EXPECT_EQ(child->wait(&out, &err), 1);
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(lines[2].ends_with("127.0.0.1:" + std::to_string(taken.port())));
  // The error names the address and the key that set it.
  EXPECT_EQ(err, "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }) while binding 127.0.0.1:" +
                     std::to_string(taken.port()) + " (server.bind)\n");
  // The same lines in the daily file, without the thread part.
  std::filesystem::path file;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "logs")) file = e.path();
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(gw\.log\.\d{4}-\d\d-\d\d)")));
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  auto file_lines = lines_of(content.str());
  ASSERT_EQ(file_lines.size(), 3u);
  EXPECT_EQ(file_lines[0].find("ThreadId"), std::string::npos);
  EXPECT_TRUE(file_lines[0].ends_with("  INFO corvanth: Starting CORVANTH v0.1.0")) << file_lines[0];
}

// A closed console (a pipe whose reader went away) must not end the process:
// its log lines are lost and it goes on to its own outcome, here the error
// exit for a port in use, with the error line on standard error.
TEST_F(ProgramTest, ClosedConsoleDoesNotEndTheProcess) {
  TakenPort taken;
  dir_.write("corvanth.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(taken.port()) + "\"\n");
  Child child({CORVANTH_BINARY}, dir_.path(),
              {{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"NO_COLOR", "1"}}, true);
  std::string err;
  EXPECT_EQ(child.wait(nullptr, &err), 1);
  EXPECT_EQ(err, "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }) while binding 127.0.0.1:" +
                     std::to_string(taken.port()) + " (server.bind)\n");
}

TEST_F(ProgramTest, LogLevelOptionWinsOverTheFile) {
  TakenPort taken;
  dir_.write("corvanth.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(taken.port()) +
                                  "\"\nlogging:\n  level: info\n");
  std::string out, err;
  EXPECT_EQ(spawn({"--log-level", "error"})->wait(&out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("AddrInUse"), std::string::npos);
  // An expression the logger cannot read means "info".
  EXPECT_EQ(spawn({"-l", "corvanth=loud"})->wait(&out, &err), 1);
  EXPECT_EQ(lines_of(out).size(), 3u);
  // "corvanth=warn,info" hides the program's INFO lines.
  EXPECT_EQ(spawn({"-l", "corvanth=warn,info"})->wait(&out, &err), 1);
  EXPECT_EQ(out, "");
}

TEST_F(ProgramTest, BindAddressMustBeALiteral) {
  // Each says which key, its value, and what is wrong with it.
  const std::pair<std::string_view, std::string_view> binds[] = {
      {"localhost:8080", "host names are not allowed: give an IP address (as in 127.0.0.1:8080)"},
      {"::1:8080", "an IPv6 address goes in brackets (as in [::1]:8080)"},
      {"127.0.0.1", "a port is missing (as in 127.0.0.1:8080)"},
      {"127.0.0.1:99999", "the port must be a number from 0 to 65535"},
      {"127.0.0.256:80", "invalid socket address syntax"},
  };
  for (const auto& [bind, why] : binds) {
    dir_.write("corvanth.yaml", "server:\n  bind: \"" + std::string(bind) + "\"\n");
    std::string out, err;
    EXPECT_EQ(spawn({})->wait(&out, &err), 1) << bind;
    EXPECT_EQ(lines_of(out).size(), 2u) << bind;
    EXPECT_EQ(err, "Error: Config(Validation(\"Invalid bind address: server.bind \\\"" + std::string(bind) + "\\\": " +
                       std::string(why) + "\"))\n");
  }
}

TEST_F(ProgramTest, Ipv6LoopbackIsLoggedInBrackets) {
  dir_.write("corvanth.yaml", "server:\n  bind: \"[::1]:0\"\n");
  auto child = spawn({});
  auto lines = lines_of(child->read_lines(3));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("Starting CORVANTH proxy server on [::1]:0")) << lines[2];
}

}  // namespace
}  // namespace corvanth::testing
