#include "http/io_pool.hpp"

#include <sched.h>

#include <system_error>
#include <thread>

namespace corvanth::http {

Result<std::unique_ptr<IoPool>, std::string> IoPool::start(std::size_t threads) {
  std::unique_ptr<IoPool> pool(new IoPool());
  if (threads == 0) threads = 1;
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      pool->contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      // Without a guard, run() would return as soon as its context had no work, and the worker
      // would end.
      pool->guards_.emplace_back(pool->contexts_.back()->get_executor());
    }
    for (std::size_t i = 0; i < threads; ++i) {
      boost::asio::io_context* ctx = pool->contexts_[i].get();
      pool->threads_.emplace_back([ctx] { ctx->run(); });
    }
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  return pool;
}

IoPool::~IoPool() {
  stop();
  join();
}

boost::asio::io_context& IoPool::next() {
  // With three contexts the picks go 0, 1, 2, 0; relaxed order is enough because only the count is
  // shared.
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
}

void IoPool::join() {
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a worker cannot join itself
    } else {
      t.join();
    }
  }
}

std::size_t default_worker_count() {
  // The processors this process may run on (taskset, a service's
  // CPUAffinity=), not every one the machine has: more workers than that
  // only take turns.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace corvanth::http
