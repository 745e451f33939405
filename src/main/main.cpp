// corvanth: a local gateway for chat-completion traffic.
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/quoted.hpp"
#include "http/io_pool.hpp"
#include "main/cli.hpp"
#include "main/startup.hpp"

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvanth;
  const std::vector<std::string> argv_list(argv, argv + argc);
  cli::Parsed parsed = cli::parse(argv_list);
  if (parsed.exit_status) {
    print(stdout, parsed.out);
    print(stderr, parsed.err);
    return *parsed.exit_status;
  }

  auto pool = http::IoPool::start(http::default_worker_count());
  if (!pool) {
    print(stderr, "Failed building the Runtime: " + pool.error() + "\n");
    return 1;
  }

  // Start-up runs as the runtime's main task; this thread waits for it.
  std::promise<Result<void, startup::StartupError>> done;
  auto outcome = done.get_future();
  boost::asio::post((*pool)->context(0), [&] {
    try {
      done.set_value(startup::run(parsed.args));
    } catch (const std::exception& e) {
      done.set_value(fail(startup::StartupError::with_debug(
          "Custom { kind: Other, error: " + quoted_form(e.what()) + " }")));
    }
  });
  auto result = outcome.get();
  if (!result) {
    print(stderr, "Error: " + result.error().debug() + "\n");
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
