// corvanth: a local gateway for chat-completion traffic.
#include <sys/resource.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/heap.hpp"
#include "http/io_pool.hpp"
#include "main/cli.hpp"
#include "main/logger.hpp"
#include "main/startup.hpp"

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvanth;
  tune_heap();
  // Each open stream holds two descriptors (client and upstream) plus pooled
  // idle connections: take the whole descriptor allowance the system grants.
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // A console or log pipe whose reader went away must not end the gateway:
  // such writes fail with EPIPE and the line is lost.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> argv_list(argv, argv + argc);
  cli::Parsed parsed = cli::parse(argv_list);
  if (parsed.exit_status) {
    print(stdout, parsed.out);
    print(stderr, parsed.err);
    return *parsed.exit_status;
  }

  // SIGINT and SIGTERM start a drain and SIGHUP a configuration reload (see
  // ProxyService::run): one thread takes them with sigwait, so they are blocked in every thread, the
  // workers included (they inherit this mask). The handler is installed
  // explicitly: a shell script starts its background jobs with SIGINT
  // ignored, and an ignored signal is discarded, blocked or not.
  {
    struct sigaction take{};
    take.sa_handler = [](int) {};
    sigemptyset(&take.sa_mask);
    sigaction(SIGINT, &take, nullptr);
    sigaction(SIGTERM, &take, nullptr);
    sigaction(SIGHUP, &take, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  auto pool = http::IoPool::start(http::default_worker_count());
  if (!pool) {
    print(stderr, "Failed building the Runtime: " + pool.error() + "\n");
    return 1;
  }

  // The main task runs on this thread while the workers serve.
  Result<void, startup::StartupError> result;
  try {
    result = startup::run(parsed.args, **pool);
  } catch (const std::exception& e) {
    result = fail(startup::StartupError::io(OsError::custom("Other", e.what())));
  }
  if (!result) {
    logging::flush_logs();
    print(stderr, "Error: " + result.error().debug() + "\n");
    std::_Exit(1);
  }
  logging::flush_logs();
  std::fflush(stdout);
  std::_Exit(0);
}
