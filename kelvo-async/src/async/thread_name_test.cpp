#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <latch>
#include <set>
#include <thread>
#include <boost/asio/thread_pool.hpp>

#include "async/runtime.h"
#include "async/thread_name.h"

using namespace kelvo::async;

namespace {

std::string own_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The name of the thread that runs `ex`'s next task.
std::string name_on(const Executor& ex) {
  std::promise<std::string> got;
  asio::post(ex, [&] { got.set_value(own_name()); });
  return got.get_future().get();
}

}  // namespace

TEST(ThreadName, RuntimeNamesItsThreads) {
  Runtime rt(2);
  rt.start();
  std::set<std::string> names{name_on(rt.next_executor()), name_on(rt.next_executor())};
  EXPECT_EQ(names, (std::set<std::string>{"io-0", "io-1"}));
  EXPECT_EQ(name_on(rt.side_io().get_executor()), "io-side");
  rt.stop();
}

TEST(ThreadName, EveryPoolThreadGetsItsOwnName) {
  constexpr unsigned kThreads = 3;
  asio::thread_pool pool(kThreads);
  name_pool_threads(pool, kThreads, "blocking");
  // Each task waits for the others, so each runs on a thread of its own.
  std::latch all(kThreads);
  std::mutex m;
  std::set<std::string> names;
  for (unsigned i = 0; i < kThreads; ++i) {
    asio::post(pool, [&] {
      {
        std::lock_guard lock(m);
        names.insert(own_name());
      }
      all.arrive_and_wait();
    });
  }
  pool.join();
  EXPECT_EQ(names, (std::set<std::string>{"blocking-0", "blocking-1", "blocking-2"}));
}

TEST(ThreadName, LongNamesAreCutToWhatTheSystemKeeps) {
  std::promise<std::string> got;
  std::thread t([&] {
    name_this_thread("a-name-longer-than-fifteen");
    got.set_value(own_name());
  });
  EXPECT_EQ(got.get_future().get(), "a-name-longer-t");
  t.join();
}
