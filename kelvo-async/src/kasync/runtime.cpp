#include "kasync/runtime.h"

namespace kasync {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())),
      io_(static_cast<int>(threads_)),
      work_(io_.get_executor()),
      blocking_(blocking_threads) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace kasync
