#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <boost/asio/execution.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "async/broadcast.h"
#include "async/locked.h"
#include "async/notifier.h"
#include "async/once_cell.h"
#include "async/oneshot.h"
#include "async/run_on.h"
#include "async/runtime.h"
#include "async/shutdown_token.h"
#include "async/test_support.h"

using namespace kelvo::async;
using namespace asio::experimental::awaitable_operators;
using kelvo::async::testing::run;
using kelvo::async::testing::sleep_ms;

TEST(ShutdownToken, WakesEveryWaiterAndStopsALoop) {
  ShutdownToken token;
  int loops = 0;
  auto result = run([&]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // A loop that ticks until the token is cancelled from another task.
    auto loop = [&]() -> awaitable<void> {
      for (;;) {
        auto race = sleep_ms(1) || token.cancelled();
        auto r = co_await std::move(race);
        if (r.index() == 1) co_return;
        ++loops;
      }
    };
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await sleep_ms(20);
      token.cancel();
    }, asio::detached);
    auto looping = loop();
    co_await std::move(looping);
    co_await token.cancelled();  // already cancelled: completes at once
    co_return 1;
  });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_GT(loops, 0);
}

TEST(ShutdownToken, CallbacksRunOnceAndUnregister) {
  ShutdownToken token;
  int fired = 0, dropped = 0;
  auto keep = token.on_cancel([&] { ++fired; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// The wait that loses a race (or is cancelled by its caller) ends without an exception and
// leaves the token as it was.
TEST(ShutdownToken, ACancelledWaitEndsWithoutAnException) {
  ShutdownToken token;
  asio::io_context io;
  asio::cancellation_signal stop;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, token.cancelled(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                   done = true;
                   error = e;
                 }));
  io.poll();
  EXPECT_FALSE(done);
  stop.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(error);
  EXPECT_FALSE(token.is_cancelled());
  // A race whose other side wins returns that side, as before.
  auto r = run([&]() -> awaitable<std::size_t> {
    auto race = sleep_ms(1) || token.cancelled();
    auto v = co_await std::move(race);
    co_return v.index();
  });
  EXPECT_EQ(r, 0u);
}

TEST(Broadcast, NewSubscriberSeesOnlyLaterValues) {
  Broadcast<std::string> bus(4);
  EXPECT_FALSE(bus.send("nobody"));  // no subscriber: dropped
  auto a = bus.subscribe();
  EXPECT_TRUE(bus.send("one"));
  auto b = bus.subscribe();
  bus.send("two");
  EXPECT_EQ(*a.try_recv().value, "one");
  EXPECT_EQ(*a.try_recv().value, "two");
  EXPECT_EQ(*b.try_recv().value, "two");
  auto none = b.try_recv();
  EXPECT_FALSE(none.value);
  EXPECT_EQ(none.lagged, 0u);
}

TEST(Broadcast, SlowSubscriberLosesOldestAndLearnsHowMany) {
  Broadcast<int> bus(64);
  auto sub = bus.subscribe();
  for (int i = 0; i < 65; ++i) bus.send(i);
  auto first = sub.try_recv();
  EXPECT_FALSE(first.value);
  EXPECT_EQ(first.lagged, 1u);
  EXPECT_EQ(*sub.try_recv().value, 1);  // the oldest kept
}

TEST(Broadcast, KeepsOnlyWhatSomeReceiverHasYetToRead) {
  Broadcast<int> bus(16);
  auto fast = bus.subscribe();
  auto slow = bus.subscribe();
  for (int i = 0; i < 5; ++i) bus.send(i);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fast.try_recv().value, i);
  EXPECT_EQ(bus.buffered(), 5u);  // the slow one has read nothing yet
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slow.try_recv().value, i);
  EXPECT_EQ(bus.buffered(), 2u);
  { auto gone = std::move(slow); }  // the slow one leaves: nobody needs the rest
  EXPECT_EQ(bus.buffered(), 0u);
  bus.send(9);
  EXPECT_EQ(fast.try_recv().value, 9);
  EXPECT_EQ(bus.buffered(), 0u);
}

TEST(Broadcast, BatchReceiveReportsALagBeforeAnyLaterValue) {
  Broadcast<int> bus(4);
  auto sub = bus.subscribe();
  for (int i = 0; i < 6; ++i) bus.send(i);
  std::vector<int> got;
  auto lag = sub.try_recv_many(got, 10);
  EXPECT_EQ(lag.lagged, 2u);
  EXPECT_EQ(lag.taken, 0u);
  auto rest = sub.try_recv_many(got, 3);
  EXPECT_EQ(rest.taken, 3u);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(sub.try_recv_many(got, 10).taken, 1u);
  bus.close();
  EXPECT_TRUE(sub.try_recv_many(got, 10).closed);
}

TEST(Broadcast, VisitingReportsALagFirstAndLetsGoOfWhatEveryoneRead) {
  Broadcast<std::string> bus(4);
  auto sub = bus.subscribe();
  auto other = bus.subscribe();
  for (int i = 0; i < 6; ++i) bus.send(std::to_string(i));
  std::string seen;
  auto visit = [&](const std::string& v) { seen += v; };
  EXPECT_EQ(sub.try_visit_many(10, visit).lagged, 2u);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(sub.try_visit_many(3, visit).taken, 3u);
  EXPECT_EQ(seen, "234");
  std::vector<std::string> copied;
  EXPECT_EQ(other.try_recv_many(copied, 10).lagged, 2u);
  EXPECT_EQ(other.try_recv_many(copied, 10).taken, 4u);
  EXPECT_EQ(copied, (std::vector<std::string>{"2", "3", "4", "5"}));  // visiting left them intact
  EXPECT_EQ(bus.buffered(), 1u);  // only "5" is still unread by someone
  EXPECT_EQ(sub.try_visit_many(10, visit).taken, 1u);
  EXPECT_EQ(bus.buffered(), 0u);
  bus.close();
  EXPECT_TRUE(sub.try_visit_many(10, visit).closed);
}

TEST(Broadcast, ArmedNotifierWakesAtTheNextSendOnly) {
  Broadcast<int> bus(4);
  auto sub = bus.subscribe();
  auto n = std::make_shared<Notifier>();
  EXPECT_TRUE(sub.arm(n));
  bus.send(1);
  EXPECT_FALSE(sub.arm(n));  // a value waits: nothing to arm for
  auto woke = run([&]() -> awaitable<int> {
    co_await n->notified();  // the permit the send left
    co_return *sub.try_recv().value;
  });
  EXPECT_EQ(woke, 1);
}

TEST(Broadcast, RelayWakesEachReceiverOnceItsCountIsReached) {
  using Relay = Broadcast<int>::Relay;
  Broadcast<int> bus(8);
  auto relay = std::make_shared<Relay>(bus);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto na = std::make_shared<Notifier>();
  auto nb = std::make_shared<Notifier>();
  auto woke = run([&]() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Relay::serve(relay), asio::detached);
    std::string seen;
    auto waiter = [&seen](std::shared_ptr<Notifier> n, char name) -> awaitable<void> {
      co_await n->notified();
      seen += name;
    };
    auto until = [&seen](std::size_t n) -> awaitable<void> {
      for (int i = 0; i < 1000 && seen.size() < n; ++i) co_await sleep_ms(1);
    };
    EXPECT_TRUE(relay->arm(a, na));     // the next value
    EXPECT_TRUE(relay->arm(b, nb, 3));  // the third from now
    asio::co_spawn(ex, waiter(na, 'a'), asio::detached);
    asio::co_spawn(ex, waiter(nb, 'b'), asio::detached);
    bus.send(1);
    co_await until(1);
    bus.send(2);
    co_await sleep_ms(20);
    EXPECT_EQ(seen, "a");  // b still waits for its third
    bus.send(3);
    co_await until(2);
    EXPECT_FALSE(relay->arm(a, na));  // values wait: nothing to arm for
    EXPECT_EQ(a.pending(), 3u);
    // Closing the bus wakes whoever is still armed, and ends the relay's task.
    auto c = bus.subscribe();
    EXPECT_TRUE(relay->arm(c, na));
    asio::co_spawn(ex, waiter(na, 'c'), asio::detached);
    bus.close();
    co_await until(3);
    co_return seen;
  });
  EXPECT_EQ(woke, "abc");
}

TEST(Broadcast, RecvWaitsForASendFromAnotherThread) {
  Broadcast<int> bus(8);
  auto got = run(
      [&]() -> awaitable<int> {
        auto sub = bus.subscribe();
        std::thread t([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          bus.send(42);
        });
        auto r = co_await sub.recv();
        t.join();
        co_return *r.value;
      },
      2);
  EXPECT_EQ(got, 42);
}

TEST(Broadcast, CloseEndsReceivers) {
  Broadcast<int> bus(8);
  auto sub = bus.subscribe();
  bus.send(1);
  bus.close();
  EXPECT_EQ(*sub.try_recv().value, 1);
  EXPECT_TRUE(sub.try_recv().closed);
}

TEST(Notifier, NotifyOneLeavesAPermitAndNotifyWaitersWakesAll) {
  Notifier n;
  n.notify_one();
  auto woke = run([&]() -> awaitable<int> {
    co_await n.notified();  // takes the permit
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> count = 0;
    auto waiter = [&]() -> awaitable<void> {
      co_await n.notified();
      ++count;
    };
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await sleep_ms(10);
      n.notify_waiters();
    }, asio::detached);
    auto both = waiter() && waiter();
    co_await std::move(both);
    co_return count.load();
  });
  EXPECT_EQ(woke, 2);
}

TEST(OnceCell, SetOnlyOnce) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("a"));
  EXPECT_FALSE(cell.set("b"));
  EXPECT_EQ(*cell.get(), "a");
}

TEST(Oneshot, AnswerOrDroppedSender) {
  auto r = run([]() -> awaitable<std::pair<int, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Oneshot<int>::make();
    tx.send(7);
    auto v = co_await rx.recv();
    auto [tx2, rx2] = Oneshot<int>::make();
    { auto dropped = std::move(tx2); }
    auto none = co_await rx2.recv();
    co_return std::make_pair(*v, none.has_value());
  });
  EXPECT_EQ(r.first, 7);
  EXPECT_FALSE(r.second);
}

// A wait that gives up leaves the answer to the next wait; a zero limit only looks.
TEST(Oneshot, TimedWaitLeavesALateAnswerForTheNextOne) {
  using namespace std::chrono_literals;
  struct Seen {
    bool first_timed_out, first_empty, sent, second_timed_out, resent;
    std::optional<int> second;
  };
  auto r = run([]() -> awaitable<Seen> {
    auto [tx, rx] = Oneshot<int>::make();
    Seen s{};
    auto first = co_await rx.recv_for(1ms);
    s.first_timed_out = first.timed_out;
    s.first_empty = !first.value;
    s.sent = tx.send(5);
    auto second = co_await rx.recv_for(0ms);
    s.second_timed_out = second.timed_out;
    s.second = second.value;
    s.resent = tx.send(6);
    co_return s;
  });
  EXPECT_TRUE(r.first_timed_out);
  EXPECT_TRUE(r.first_empty);
  EXPECT_TRUE(r.sent);
  EXPECT_FALSE(r.second_timed_out);
  EXPECT_EQ(r.second, 5);
  EXPECT_FALSE(r.resent);
}

// The answer may come from another thread while the receiver waits, and a sender whose
// receiver is gone is told so.
TEST(Oneshot, AnswerFromAnotherThreadAndGoneReceiver) {
  auto [tx, rx] = Oneshot<int>::make();
  std::thread answerer;
  auto got = run([&, &tx = tx, &rx = rx]() -> awaitable<std::optional<int>> {
    answerer = std::thread([&] { tx.send(9); });
    auto v = co_await rx.recv();
    co_return v;
  });
  answerer.join();
  EXPECT_EQ(got, 9);

  auto [tx2, rx2] = Oneshot<int>::make();
  EXPECT_FALSE(tx2.is_closed());
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(1));
}

TEST(Locked, GuardsTheValue) {
  Mutex<int> m(1);
  *m.lock() += 1;
  EXPECT_EQ(*m.lock(), 2);
  RwLock<std::string> rw("x");
  rw.write()->append("y");
  EXPECT_EQ(*rw.read(), "xy");
}

TEST(Runtime, RunBlockingResumesOnTheCallersExecutor) {
  Runtime rt(2);
  asio::thread_pool pool(1);
  rt.start();
  auto fut = asio::co_spawn(rt.executor(), [&]() -> awaitable<bool> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
    co_return worker != caller;
  }, asio::use_future);
  EXPECT_TRUE(fut.get());
  rt.stop();
}

TEST(Runtime, ContextsTakeTurnsAndEachRunsOnOneThread) {
  Runtime rt(3);
  rt.start();
  std::vector<Executor> exs;
  for (int i = 0; i < 6; ++i) exs.push_back(rt.next_executor());
  auto ctx_of = [](const Executor& ex) { return &asio::query(ex, asio::execution::context); };
  EXPECT_NE(ctx_of(exs[0]), ctx_of(exs[1]));
  EXPECT_NE(ctx_of(exs[1]), ctx_of(exs[2]));
  EXPECT_EQ(ctx_of(exs[0]), ctx_of(exs[3]));
  for (auto& ex : exs) EXPECT_NE(ctx_of(ex), &rt.side_io());  // never handed out
  // Every task on one context sees the same thread.
  std::vector<std::future<std::thread::id>> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(asio::co_spawn(exs[1], []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
                                 asio::use_future));
  std::set<std::thread::id> seen;
  for (auto& f : ids) seen.insert(f.get());
  EXPECT_EQ(seen.size(), 1u);
  rt.stop();
}
