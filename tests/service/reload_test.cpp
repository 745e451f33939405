// Configuration reload on the running service: the configuration comes from
// a real file whose folder is watched, and changes reach the next request;
// a bad document leaves the running one; a burst of writes is one reload; a
// stream open across a reload finishes on its own configuration; and
// POST /admin/reload with and without a key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "routing/proxy_error.hpp"
#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

namespace corvanth::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string chat(std::string_view text, bool stream = false) {
  return R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(text) + R"("}])" +
         (stream ? R"(,"stream":true)" : "") + "}";
}

bool has_line(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

class ReloadServiceTest : public ::testing::Test {
 protected:
  ReloadServiceTest() : logs_(LogCapture::install()) {
    dir_ = fs::path(::testing::TempDir()) / ("corvanth-reload-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "corvanth.yaml";
  }
  ~ReloadServiceTest() override {
    gw_.reset();
    fs::remove_all(dir_);
  }

  // A configuration: the local and remote mocks, fast-local routing for the
  // given intents, and `extra` lines.
  std::string document(std::string_view fast_local, std::string_view extra = "") {
    return "server:\n  bind: \"127.0.0.1:0\"\n  upstream_url: \"" + remote_.base() + "/default/v1\"\n" +
           "llm:\n  endpoint: \"" + local_.base() + "/v1/chat/completions\"\n  model: \"local-m\"\n" +
           "routing:\n  fast_local_intents: [" + std::string(fast_local) + "]\n" +
           "upstreams:\n  - name: primary\n    url: \"" + remote_.base() + "/v1\"\n    models: [\"m1\"]\n" +
           std::string(extra);
  }
  // Saves as editors do: a temporary file, renamed over the configuration.
  void save(const std::string& text, const fs::path& at = {}) {
    const fs::path target = at.empty() ? file_ : at;
    const fs::path temporary = target.parent_path() / (".save-" + target.filename().string());
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, target);
  }
  void start(const std::string& text) {
    save(text);
    auto config = config::Config::from_file(file_);
    ASSERT_TRUE(config) << config.error().debug();
    gw_ = std::make_unique<Gateway>(std::move(*config), server::ReloadSettings{file_, {}});
    logs_.take();
  }
  // Waits for the log line that starts with `start` and returns the lines.
  std::vector<std::string> wait_for(std::string_view start) {
    std::vector<std::string> seen;
    logs_.take_when([&](const std::vector<std::string>& lines) {
      seen = lines;
      return has_line(lines, start);
    });
    EXPECT_TRUE(has_line(seen, start)) << start;
    return seen;
  }
  std::string reloaded() { return "INFO corvanth::config: Configuration reloaded from \"" + file_.string() + "\""; }
  HttpResult post(const std::string& body, std::vector<std::string> headers = {}) {
    return http_call(json_post(gw_->base() + "/v1/chat/completions", body, std::move(headers)));
  }
  HttpResult admin(std::vector<std::string> headers = {}, std::string method = "POST") {
    HttpCall c;
    c.method = std::move(method);
    c.url = gw_->base() + "/admin/reload";
    c.headers = std::move(headers);
    c.send_body = c.method == "POST";
    return http_call(c);
  }
  std::uint64_t generation() { return gw_->state().status->generation.load(); }

  LogCapture& logs_;
  MockUpstream local_;
  MockUpstream remote_;
  fs::path dir_;
  fs::path file_;
  std::unique_ptr<Gateway> gw_;
};

TEST_F(ReloadServiceTest, AChangedRoutingRuleIsUsedByTheNextRequest) {
  start(document(""));
  remote_.push(Script{});
  ASSERT_EQ(post(chat("run the build")).status, 200);
  EXPECT_EQ(remote_.requests().size(), 1u);

  // A key the reader does not know is named at the reload, after its line.
  save(document("SHELL", "cache:\n  ttl_minutez: 5\n"));
  auto lines = wait_for("WARN corvanth::config: Unknown configuration key cache.ttl_minutez");
  EXPECT_TRUE(has_line(lines, reloaded() + " (file change, generation 2): routing changed")) << lines.back();
  EXPECT_TRUE(has_line(lines, "WARN corvanth::config: Unknown configuration key cache.ttl_minutez (line 14, column 3) is "
                              "ignored; did you mean ttl_minutes?"))
      << lines.back();
  local_.push(Script{});
  ASSERT_EQ(post(chat("run the build")).status, 200);
  EXPECT_EQ(local_.requests().size(), 1u);
  EXPECT_EQ(remote_.requests().size(), 1u);
  EXPECT_EQ(generation(), 2u);
  // The counters and the request log went on across the reload.
  EXPECT_EQ(gw_->state().requests_processed->value(), 2u);
  EXPECT_EQ(gw_->state().observer->last_id(), 2u);
}

TEST_F(ReloadServiceTest, AnInvalidDocumentLeavesTheRunningConfigurationServing) {
  start(document("SHELL"));
  const std::string bad = document("SHELL") + "server: {}\n";  // a key given twice
  save(bad);
  auto lines = wait_for("ERROR corvanth::config: Configuration reload from");
  // The error text is the one start-up prints.
  const std::string text = config::Config::from_text(bad).error().debug();
  EXPECT_TRUE(has_line(lines, "ERROR corvanth::config: Configuration reload from \"" + file_.string() +
                                  "\" failed (file change); the running configuration stays: " + text))
      << lines.back();
  local_.push(Script{});
  EXPECT_EQ(post(chat("run the build")).status, 200);
  EXPECT_EQ(local_.requests().size(), 1u);
  EXPECT_EQ(generation(), 1u);
  EXPECT_NE(get_body(gw_->base() + "/stats").find(R"("reload_failures":1})"), std::string::npos);
  EXPECT_NE(get_body(gw_->base() + "/metrics").find("\ncorvanth_config_reload_failures_total 1\n"), std::string::npos);

  // A folder in the file's place, then the file back: the first is a failure,
  // the second a reload.
  fs::remove(file_);
  fs::create_directory(file_);
  wait_for("ERROR corvanth::config: Configuration reload from");
  fs::remove(file_);
  save(document(""));
  wait_for(reloaded());
  EXPECT_EQ(generation(), 2u);
}

TEST_F(ReloadServiceTest, AFilePastTheSizeLimitIsRefusedWithoutBeingHeld) {
  start(document("SHELL"));
  // 17 MiB of comments after a good document: over the loader's 16 MiB.
  std::string huge = document("");
  const std::string comment = "# " + std::string(1022, 'x') + "\n";
  while (huge.size() < (17u << 20)) huge += comment;
  save(huge);
  // Read no further than one byte past the limit, as at start-up.
  auto lines = wait_for("ERROR corvanth::config: Configuration reload from");
  EXPECT_TRUE(has_line(lines, "ERROR corvanth::config: Configuration reload from \"" + file_.string() +
                                  "\" failed (file change); the running configuration stays: " +
                                  config::Config::from_file(file_).error().debug()))
      << lines.back();
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(gw_->state().config.routing.fast_local_intents, (std::vector<std::string>{"SHELL"}));
}

TEST_F(ReloadServiceTest, ADeletedFileKeepsServingAndIsLoadedWhenItComesBack) {
  start(document(""));
  fs::remove(file_);
  wait_for("WARN corvanth::config: The configuration file \"" + file_.string() + "\" is gone");
  remote_.push(Script{});
  EXPECT_EQ(post(chat("run the build")).status, 200);
  save(document("SHELL"));
  wait_for(reloaded());
  EXPECT_EQ(generation(), 2u);
}

TEST_F(ReloadServiceTest, ABurstOfWritesIsOneReload) {
  start(document(""));
  std::vector<std::string> versions;
  for (int i = 0; i < 200; ++i) versions.push_back(document("", "# version " + std::to_string(i) + "\n"));
  for (const std::string& v : versions) save(v);
  wait_for(reloaded());
  // Once a reload has run, the watch has nothing left: the next reload,
  // asked for now, is the third generation.
  const HttpResult r = admin();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"changes":"no changes","generation":3,"reloaded":true})");
}

TEST_F(ReloadServiceTest, ALinkedFileIsWatchedThroughTheLink) {
  const fs::path real_dir = dir_ / "dotfiles";
  fs::create_directories(real_dir);
  const fs::path real = real_dir / "gateway.yaml";
  save(document(""), real);
  fs::create_symlink(real, file_);
  auto config = config::Config::from_file(file_);
  ASSERT_TRUE(config);
  gw_ = std::make_unique<Gateway>(std::move(*config), server::ReloadSettings{file_, {}});
  logs_.take();
  save(document("SHELL"), real);  // the target saved in its own folder
  wait_for(reloaded());
  EXPECT_EQ(generation(), 2u);
}

TEST_F(ReloadServiceTest, AStreamOpenDuringAReloadFinishesWhole) {
  start(document(""));
  Script slow;
  slow.stream = true;
  slow.headers = {{"content-type", "text/event-stream"}};
  const std::string a = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string b = "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\ndata: [DONE]\n\n";
  slow.chunks = {{0ms, a}, {Script::kOnCommand, b}};
  remote_.push(slow);
  HttpResult streamed;
  std::thread client([&] { streamed = post(chat("explain the architecture", true)); });
  // The stream has begun on the first upstream.
  EXPECT_TRUE(remote_.wait_requests(1));
  // The upstream moves; the open stream stays with the one it started on.
  MockUpstream moved;
  std::string next = document("");
  for (std::size_t at; (at = next.find(remote_.base())) != std::string::npos;) next.replace(at, remote_.base().size(), moved.base());
  save(next);
  wait_for(reloaded());
  // The stream's end comes after the reload.
  remote_.release();
  client.join();
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, a + b);
  moved.push(Script{});
  EXPECT_EQ(post(chat("explain the architecture")).status, 200);
  EXPECT_EQ(moved.requests().size(), 1u);
  EXPECT_EQ(remote_.requests().size(), 1u);
}

TEST_F(ReloadServiceTest, AdminReloadTakesAProfileKeyWhenProfilesExist) {
  start(document("", "api_key_profiles:\n  - name: dev\n    key: \"k-dev\"\n    chain: [\"primary\"]\n"));
  EXPECT_EQ(admin().status, 401);
  EXPECT_EQ(admin({"Authorization: Bearer wrong"}).status, 401);
  EXPECT_EQ(admin({"Authorization: Bearer k-dev"}, "GET").status, 405);
  EXPECT_EQ(admin({"Authorization: Bearer k-dev", "Origin: http://evil.test"}).status, 403);
  HttpResult ok = admin({"Authorization: Bearer k-dev"});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"changes":"no changes","generation":2,"reloaded":true})");
  EXPECT_EQ(ok.count("access-control-allow-origin"), 0);
  EXPECT_EQ(admin({"x-api-key: k-dev"}).status, 200);

  // A bad document: 422 with the error, and the running generation.
  save("server: [\n");
  HttpResult bad = admin({"Authorization: Bearer k-dev"});
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":{"code":"CONFIG_INVALID","message":")")) << bad.body;
  EXPECT_TRUE(bad.body.ends_with(R"(},"generation":3})")) << bad.body;
}

// A file created anew and still being written (its writer has it open,
// with half a document) is not loaded: the profile, and so authentication,
// stay until the writer closes it.
TEST_F(ReloadServiceTest, AFileStillBeingWrittenIsNotLoaded) {
  const std::string profiles = "api_key_profiles:\n  - name: alice\n    key: \"k-alice\"\n    chain: [\"primary\"]\n";
  start(document("", profiles));
  fs::remove(file_);
  {
    std::ofstream writer(file_, std::ios::binary);
    writer << "server:\n  bind: \"127.0.0.1:0\"\n" << std::flush;  // written up to here, still open
    EXPECT_FALSE(gw_->service().reloader()->changed());
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(post(chat("hello")).status, 401) << "the profile still holds";
    writer << document("", profiles).substr(30);
  }
  EXPECT_TRUE(gw_->service().reloader()->changed());
  EXPECT_EQ(post(chat("hello")).status, 401);
}

// A configuration that came from a pipe (`-c <(envsubst < t.yaml)`) cannot
// be read again: a reload is refused, and everything stays.
TEST_F(ReloadServiceTest, APipeIsNotReadAgain) {
  start(document("SHELL"));
  const fs::path fifo = dir_ / "piped.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto config = config::Config::from_text(document("SHELL"));
  ASSERT_TRUE(config);
  gw_.reset();
  gw_ = std::make_unique<Gateway>(std::move(*config), server::ReloadSettings{fifo, {}});
  const server::Reloader::Outcome out = gw_->service().reloader()->reload("SIGHUP");
  EXPECT_FALSE(out.loaded);
  EXPECT_NE(out.error.find("is not a regular file"), std::string::npos) << out.error;
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(gw_->state().config.routing.fast_local_intents, config::Strings{"SHELL"});
}

// A reload that leaves no profile switches authentication off: it says so.
TEST_F(ReloadServiceTest, AReloadThatDropsAuthenticationSaysSo) {
  start(document("", "api_key_profiles:\n  - name: alice\n    key: \"k-alice\"\n    chain: [\"primary\"]\n"));
  save(document(""));
  auto lines = wait_for("WARN corvanth::config: Configuration reload: api_key_profiles is now empty");
  EXPECT_TRUE(has_line(lines, reloaded() + " (file change, generation 2): api_key_profiles removed \"alice\""));
}

// The log level follows a reload; the settings read only at start stay.
// Reloads (of a file change and of the endpoint) run off the serving
// workers.
TEST_F(ReloadServiceTest, StartSettingsStayAndTheLogLevelFollows) {
  save(document(""));
  auto config = config::Config::from_file(file_);
  ASSERT_TRUE(config);
  std::vector<std::string> levels;
  std::vector<std::thread::id> reload_threads;
  std::mutex mu;
  gw_ = std::make_unique<Gateway>(std::move(*config), server::ReloadSettings{file_, [&](std::string_view level) {
                                                                              std::lock_guard lock(mu);
                                                                              levels.emplace_back(level);
                                                                              reload_threads.push_back(std::this_thread::get_id());
                                                                            }});
  logs_.take();
  // Without profiles, on loopback, the endpoint needs no key.
  std::string moved = document("", "logging:\n  level: debug\n  file: other.log\n");
  moved.replace(moved.find("127.0.0.1:0"), 11, "127.0.0.1:1");
  save(moved);
  wait_for(reloaded());
  auto lines = logs_.take();
  HttpResult r = admin();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"changes":"no changes","generation":3,"reloaded":true})");
  lines = logs_.take_when([](const auto& l) { return has_line(l, "WARN corvanth::config: Configuration reload: "); });
  EXPECT_TRUE(has_line(lines, "WARN corvanth::config: Configuration reload: server.bind, logging.file changed; "
                              "the running value stays until the next start"));
  EXPECT_EQ(gw_->state().config.server.bind, "127.0.0.1:0");
  EXPECT_EQ(gw_->state().config.logging.level, "debug");
  std::lock_guard lock(mu);
  EXPECT_EQ(levels, (std::vector<std::string>{"debug", "debug"}));
  for (std::thread::id worker : gw_->worker_threads()) {
    EXPECT_EQ(std::count(reload_threads.begin(), reload_threads.end(), worker), 0);
  }
}

}  // namespace
}  // namespace corvanth::testing
