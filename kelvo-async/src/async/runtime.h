#pragma once
// The async runtime: one single-threaded io_context per core, so that the work of one
// connection (its sockets, timers and coroutines) stays on one thread and never pays for
// waking another. Blocking calls go to pools of their users' own (see run_blocking).
#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <boost/asio/executor_work_guard.hpp>

#include "async/asio.h"

namespace kelvo::async {

class Runtime {
 public:
  // `threads` = 0: one per core this process may run on.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;

  // The first context: listeners, the front-end's socket and other long-lived tasks.
  asio::io_context& io() { return *contexts_.front(); }
  Executor executor() { return io().get_executor(); }
  // A context on a thread of its own that next_executor never hands out: work that wakes
  // often for others (the front-end's socket, fanning events out to its clients) runs there,
  // so it never takes a turn on a connection thread.
  asio::io_context& side_io() { return *side_; }
  // The contexts in turn, to spread connections over the threads.
  Executor next_executor();
  unsigned threads() const { return static_cast<unsigned>(contexts_.size()); }

  // Starts the worker threads ("io-0", "io-1", ... and "io-side"); the contexts keep running
  // until stop().
  void start();
  void stop();  // stops the contexts and joins their threads

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<asio::io_context> side_;
  std::vector<Guard> work_;
  // One per context (see runtime.cpp); destroyed before the contexts, after their threads end.
  std::vector<std::unique_ptr<asio::steady_timer>> anchors_;
  std::atomic<unsigned> next_{0};
  std::vector<std::thread> workers_;
};

// The cores this process may run on (its affinity mask where the system has one).
unsigned usable_cores();

}  // namespace kelvo::async
