#include "async/run_on.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelvo::async {
namespace {

// The caller and the work each get an io_context, polled by hand on this thread, so that the
// order of the steps is the test's. The caller is cancelled through a signal of its own,
// emitted on the caller's executor (as a connection cancels what it awaits), at the next poll
// of `caller_io`; the test frees the signal when it wants the caller's cancellation state gone.
struct TwoExecutors {
  asio::io_context caller_io;
  asio::io_context work_io;
  // Without work of their own a poll that finds nothing to do would stop them for good.
  asio::executor_work_guard<asio::io_context::executor_type> caller_busy = asio::make_work_guard(caller_io);
  asio::executor_work_guard<asio::io_context::executor_type> work_busy = asio::make_work_guard(work_io);
  std::unique_ptr<asio::cancellation_signal> cancel = std::make_unique<asio::cancellation_signal>();

  void start_caller(awaitable<void> caller) {
    asio::co_spawn(caller_io, std::move(caller), asio::bind_cancellation_slot(cancel->slot(), [](std::exception_ptr) {}));
  }
  void cancel_caller() {
    asio::post(caller_io, [this] { cancel->emit(asio::cancellation_type::terminal); });
  }
};

awaitable<int> seven() { co_return 7; }

TEST(RunOn, ACancellationThatReachesTheWorkAfterTheCallerHasGoneTouchesNothingFreed) {
  TwoExecutors t;
  std::optional<int> got;
  auto caller = [&]() -> awaitable<void> {
    auto op = run_on(t.work_io.get_executor(), seven());
    int v = co_await std::move(op);
    got = v;
  };
  t.start_caller(caller());
  t.caller_io.poll();  // the caller starts and hands the work over
  t.cancel_caller();   // queued on the caller's executor
  t.work_io.poll();    // the work ends; the caller's resumption is queued behind the cancellation
  t.caller_io.poll();  // the cancellation is sent on towards the work; the caller resumes and ends
  t.cancel.reset();    // the caller's cancellation state is freed
  t.work_io.poll();    // what was sent on arrives (under ASan: must read nothing freed)
  EXPECT_EQ(got, 7);
}

TEST(RunOn, CancellingTheCallerStopsTheWorkOnItsExecutorAndTheCallerResumesOnItsOwn) {
  TwoExecutors t;
  std::optional<bool> work_saw_abort, work_on_its_executor, caller_on_its_executor;
  auto parked = [&]() -> awaitable<bool> {
    asio::steady_timer timer(t.work_io, std::chrono::hours(1));
    auto [ec] = co_await timer.async_wait(as_result);
    work_on_its_executor = t.work_io.get_executor().running_in_this_thread();
    co_return ec == asio::error::operation_aborted;
  };
  auto caller = [&]() -> awaitable<void> {
    auto op = run_on(t.work_io.get_executor(), parked());
    bool aborted = co_await std::move(op);
    work_saw_abort = aborted;
    caller_on_its_executor = t.caller_io.get_executor().running_in_this_thread();
  };
  t.start_caller(caller());
  t.caller_io.poll();
  t.work_io.poll();  // the work waits on its timer
  t.cancel_caller();
  EXPECT_FALSE(work_saw_abort.has_value());
  t.caller_io.poll();  // the caller sees its cancellation and sends it on
  t.work_io.poll();    // it reaches the timer; the work ends
  t.caller_io.poll();
  EXPECT_EQ(work_saw_abort, true);
  EXPECT_EQ(work_on_its_executor, true);
  EXPECT_EQ(caller_on_its_executor, true);
}

TEST(RunOn, TheWorksExceptionReachesTheCaller) {
  TwoExecutors t;
  std::string what;
  auto failing = []() -> awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto caller = [&]() -> awaitable<void> {
    try {
      auto op = run_on(t.work_io.get_executor(), failing());
      co_await std::move(op);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  };
  t.start_caller(caller());
  t.caller_io.poll();
  t.work_io.poll();
  t.caller_io.poll();
  EXPECT_EQ(what, "boom");
}

// Work for the caller's own executor runs and hands its result back at once, ahead of anything
// queued there meanwhile: no hop is made either way.
TEST(RunOn, WorkForTheCallersOwnExecutorRunsWithoutAHop) {
  asio::io_context io;
  bool queued_ran = false, back_first = false;
  int got = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    asio::post(io, [&] { queued_ran = true; });
    auto op = run_on(io.get_executor(), seven());
    got = co_await std::move(op);
    back_first = !queued_ran;
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(back_first);
}

awaitable<void> call_and_check(asio::thread_pool& pool, int i, int& answered) {
  auto call = run_blocking(pool, [i] {
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    return i;
  });
  int v = co_await std::move(call);
  if (v == i) ++answered;
}

// Blocking calls on a pool of several threads, each caller cancelled while its call may run,
// on real threads: every caller gets its answer and nothing is torn down under the pool.
TEST(RunOn, BlockingCallsWhoseCallersAreCancelledWhileTheyRun) {
  asio::io_context caller_io;
  asio::thread_pool pool(4);
  constexpr int kCalls = 200;
  int answered = 0;
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  for (int i = 0; i < kCalls; ++i) {
    cancels.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(caller_io, call_and_check(pool, i, answered),
                   asio::bind_cancellation_slot(cancels.back()->slot(), [](std::exception_ptr) {}));
  }
  caller_io.poll();  // every call is on the pool
  for (auto& c : cancels) {
    c->emit(asio::cancellation_type::terminal);
    caller_io.poll();  // the cancellation reaches its caller, which sends it on
  }
  caller_io.restart();
  caller_io.run();
  cancels.clear();
  pool.join();
  EXPECT_EQ(answered, kCalls);
}

}  // namespace
}  // namespace kelvo::async
