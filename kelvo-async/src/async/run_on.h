#pragma once
// Runs a coroutine on another executor from code that may be cancelled, and resumes the caller
// on its own executor with the work's result (or its exception).
//
// The one place in the tree that spawns a coroutine and awaits it (a ctest, awaited_spawn_test.py,
// fails on any other). Awaiting `co_spawn(other, work, use_awaitable)` directly is unsound with
// Boost 1.81's Asio: the caller's cancellation is sent on to `other` with a raw pointer into the
// caller's cancellation slot, which the caller may have freed or reused by the time it arrives;
// and a cancellation that reaches a work which never suspended throws out of co_spawn's own
// last step, which ends the process. Here the caller and the work share the work's
// cancellation signal (a shared_ptr each), the caller's cancellation is emitted on the work's
// executor, the signal is emptied there when the work ends, and the spawned thread never
// throws.
//
// A cancelled caller still waits for the work to end, so the work may use what the caller
// holds; the work sees the cancellation as usual (its waits are aborted, its next co_await
// throws) and should end promptly. `ex` must run one handler at a time (a strand or a
// one-thread io_context), so that a cancellation sent on never runs beside the work.
//
// A caller that already runs on `ex` awaits the work directly: there is nothing to hop over.
//
// Every value that lives across a co_await is a named local (see async/asio.h).
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/asio.h"

namespace kelvo::async {
namespace run_on_detail {

template <class T>
struct Link {
  explicit Link(Executor e) : ex(std::move(e)) {}
  Executor ex;
  asio::cancellation_signal signal;  // the work's; emitted and cleared only on `ex`
  std::optional<T> value;
  std::exception_ptr error;
};

// Lives in the caller's cancellation slot while the work runs.
template <class T>
struct Forward {
  std::shared_ptr<Link<T>> link;
  void operator()(asio::cancellation_type type) {
    asio::post(link->ex, [l = link, type] { l->signal.emit(type); });
  }
};

// The work, with its outcome kept in the link and nothing thrown out of the spawned thread.
template <class T>
awaitable<void> settle(std::shared_ptr<Link<T>> link, awaitable<T> work) {
  try {
    T v = co_await std::move(work);
    link->value.emplace(std::move(v));
  } catch (...) {
    link->error = std::current_exception();
  }
  // co_spawn's last step may await once more; a cancelled work must not throw from it.
  co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace run_on_detail

template <class T>
awaitable<T> run_on(Executor ex, awaitable<T> work) {
  static_assert(!std::is_void_v<T>, "run_on carries a value");
  using namespace run_on_detail;
  auto here = co_await asio::this_coro::executor;
  if (here == ex) {
    T direct = co_await std::move(work);
    co_return direct;
  }
  auto link = std::make_shared<Link<T>>(std::move(ex));
  auto start = [link, work = std::move(work)](auto handler) mutable {
    auto caller_slot = asio::get_associated_cancellation_slot(handler);
    if (caller_slot.is_connected()) caller_slot.template emplace<Forward<T>>(Forward<T>{link});
    auto caller_ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto settled = settle<T>(link, std::move(work));
    asio::co_spawn(link->ex, std::move(settled),
                   asio::bind_cancellation_slot(link->signal.slot(), [link, caller_ex, handler = std::move(handler)](
                                                                         std::exception_ptr) mutable {
                     link->signal.slot().clear();  // later forwards find nothing to reach
                     asio::post(caller_ex, [link, handler = std::move(handler)]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)();
                     });
                   }));
  };
  auto op = asio::async_initiate<decltype(use_awaitable), void()>(std::move(start), use_awaitable);
  co_await std::move(op);
  if (link->error) std::rethrow_exception(link->error);
  T result = std::move(*link->value);
  co_return result;
}

// Runs a blocking call on `pool` and resumes the caller on its own executor with its result.
// A blocking call cannot be stopped: a cancelled caller waits for it (what it reads or writes
// may belong to the caller).
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn fn) -> awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto task = [](Fn f) -> awaitable<R> { co_return f(); };
  auto call = task(std::move(fn));
  auto op = run_on(asio::make_strand(pool.get_executor()), std::move(call));
  R result = co_await std::move(op);
  co_return result;
}

}  // namespace kelvo::async
