// http/io_pool.hpp: the runtime: one io_context per worker thread. Work placed
// on a context stays on its thread, so per-connection state needs no lock.
// Cross-thread work goes through asio::post.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.hpp"

namespace corvanth::http {

class IoPool {
 public:
  // Starts `threads` workers (at least one). Fails with the system's reason
  // when a context or a thread cannot be created.
  static Result<std::unique_ptr<IoPool>, std::string> start(std::size_t threads);

  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  ~IoPool();  // stops and joins the workers

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // Round-robin choice for new connections; any thread may call it.
  boost::asio::io_context& next();

  void stop();
  void join();

 private:
  IoPool() = default;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// One worker per processor this process may run on.
std::size_t default_worker_count();

}  // namespace corvanth::http
