#pragma once
// Runs a blocking call on a thread pool and resumes the caller on its own executor.
// Every value that lives across the co_await is a named local: GCC 12 destroys some
// temporaries of a co_await expression twice, which corrupts captured strings.
#include <utility>

#include "kasync/asio.h"

namespace intercept {

template <class R, class Fn>
kasync::awaitable<R> on_pool(kasync::asio::thread_pool& pool, Fn fn) {
  auto task = [fn = std::move(fn)]() mutable -> kasync::awaitable<R> { co_return fn(); };
  auto op = kasync::asio::co_spawn(pool.get_executor(), std::move(task), kasync::use_awaitable);
  R result = co_await std::move(op);
  co_return result;
}

}  // namespace intercept
