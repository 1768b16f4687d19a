#include "async/runtime.h"

#include <thread>

#include "async/thread_name.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace kelvo::async {

namespace {
// Asio re-programs a context's timer descriptor (a system call) whenever a new timer becomes
// the context's earliest. Connections arm a head, idle or stall limit of 30 s or more on
// nearly every request, so each context keeps one timer that always expires sooner: those
// limits then never become the earliest. It re-arms itself each time it fires.
constexpr auto kTimerAnchorPeriod = std::chrono::seconds(20);

void keep_timer_anchor(asio::steady_timer* t) {
  t->expires_after(kTimerAnchorPeriod);
  t->async_wait([t](error_code ec) {
    if (!ec) keep_timer_anchor(t);
  });
}
}  // namespace

unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned threads) {
  const unsigned n = threads ? threads : usable_cores();
  for (unsigned i = 0; i < n; ++i) {
    // Concurrency hint 1: each context is run by one thread, so completions never wake another.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // A context makes its reactor (descriptors of its own) for its first timer or socket: the
    // anchor makes it now, not the first connection handed to it (out of descriptors, that
    // would throw inside the accept of a listener).
    anchors_.push_back(std::make_unique<asio::steady_timer>(*contexts_.back()));
    keep_timer_anchor(anchors_.back().get());
    work_.emplace_back(contexts_.back()->get_executor());
  }
  side_ = std::make_unique<asio::io_context>(1);
  asio::steady_timer make_reactor(*side_);
  work_.emplace_back(side_->get_executor());
}

Runtime::~Runtime() { stop(); }

Executor Runtime::next_executor() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Runtime::start() {
  auto run = [](asio::io_context* io, std::string name) {
    name_this_thread(name);
    io->run();
  };
  for (std::size_t i = 0; i < contexts_.size(); ++i) workers_.emplace_back(run, contexts_[i].get(), "io-" + std::to_string(i));
  workers_.emplace_back(run, side_.get(), "io-side");
}

void Runtime::stop() {
  for (auto& w : work_) w.reset();
  for (auto& ctx : contexts_) ctx->stop();
  side_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace kelvo::async
