// tests/support/process.hpp: run a program to completion and collect what it
// printed. For process-level tests of the built binary.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanth::testing {

// The environment variables that send a program's HTTP through a proxy
// (and those that exempt hosts from it): a test's gateway never takes them
// from the machine.
inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                  "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` with the current environment changed by `env`
// (a nullopt value removes the variable) and waits for it to exit.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::map<std::string, std::optional<std::string>>& env = {});

// A fresh empty directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/name, creating parent folders.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvanth::testing

namespace corvanth::testing {

// A program started in the background with its output piped, ended by its id.
class Child {
 public:
  // With `output_closed`, standard output is a pipe nobody reads (its read
  // end closed before the start), and SIGPIPE has its default action.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
        const std::map<std::string, std::optional<std::string>>& env = {}, bool output_closed = false);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Standard output until it holds `lines` complete lines, the child closes
  // it, or `limit` passes (a failing test, not a synchronisation).
  std::string read_lines(std::size_t lines, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit; the exit status, and everything left on both outputs.
  int wait(std::string* out_rest = nullptr, std::string* err = nullptr);
  void kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace corvanth::testing
