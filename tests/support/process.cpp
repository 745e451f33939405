/*
 * Starts programs with fork and execve, either to completion with output captured in temporary
 * files, or in the background with output on pipes. Argument and environment arrays are built
 * before the fork, so the new process has just system calls left to make. On both paths exit code
 * 126 means the setup failed and 127 that execve did. A background child is reaped once, by wait
 * or kill, and exited_ keeps later calls from signalling or waiting for its id again.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace corvanth::testing {
namespace fs = std::filesystem;

namespace {
// The current environment changed by `env`, as "NAME=value" strings.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // The first '=' splits the entry, so "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so a caller's value wins; removing a name that is not
  // set does nothing.
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so path_ is taken from the string after the call.
  std::string tmpl = (fs::temp_directory_path() / "corvanth-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

ProcessResult run_process(const std::vector<std::string>& argv, const fs::path& cwd,
                          const std::map<std::string, std::optional<std::string>>& env) {
  // Files rather than pipes let the child write any amount to both outputs while the parent just
  // waits. The directory goes away on return, after both files are read.
  TempDir capture;
  const fs::path out_path = capture.path() / "out";
  const fs::path err_path = capture.path() / "err";

  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must stay unchanged until execve; the null entry
  // ends the array.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the parent. execve makes no PATH
    // search, and a relative argv[0] is resolved after the chdir to cwd.
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProcessResult r;
  // A child ended by SIGKILL (9) gives 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace corvanth::testing

#include <poll.h>
#include <signal.h>

namespace corvanth::testing {
namespace {
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env);
}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
             const std::map<std::string, std::optional<std::string>>& env, bool output_closed) {
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  int out[2], err[2];
  // The close-on-exec flag drops the original pipe ends at execve, while the dup2 copies on 1 and
  // 2 lack the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (output_closed) {
    ::close(out[0]);
    out[0] = -1;
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; otherwise its own copies would keep reads from ever
  // reaching end of file.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  kill();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Counts lines over everything collected since the start, not since the last call, and returns all
// of it.
std::string Child::read_lines(std::size_t lines, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto count = [&] { return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')); };
  while (count() < lines) {
    // Recomputed each round, so output arriving in small pieces does not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<std::size_t>(n));
  }
  return out_;
}

// Reads before waitpid, since a child blocked on a full output pipe would not exit. out_rest also
// receives what read_lines already returned.
int Child::wait(std::string* out_rest, std::string* err) {
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  };
  std::string rest = drain(out_fd_);
  std::string e = drain(err_fd_);
  if (!exited_) {
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  out_ += rest;
  if (out_rest != nullptr) *out_rest = out_;
  if (err != nullptr) *err = e;
  return status_;
}

void Child::kill() {
  // A reaped id may belong to another process, and kill treats 0 and negative ids as groups of
  // processes.
  if (exited_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  status_ = 128 + SIGKILL;
}

}  // namespace corvanth::testing
