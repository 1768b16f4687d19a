#pragma once
// One multi-threaded io_context (a thread per core) plus a small pool for blocking calls
// (file reads, name lookups), so no I/O thread ever blocks.
#include <thread>
#include <vector>

#include "kasync/asio.h"

namespace kasync {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts the worker threads; the io_context keeps running until stop().
  void start();
  void stop();  // stops the io_context and joins its threads

 private:
  unsigned threads_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `fn` on `pool` and resumes the caller on its own executor with the result.
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn fn) -> awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto task = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
  auto op = asio::co_spawn(pool.get_executor(), std::move(task), use_awaitable);
  R result = co_await std::move(op);
  co_return result;
}

}  // namespace kasync
