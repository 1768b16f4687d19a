#pragma once
// Runs a coroutine to completion on a private io_context, for tests.
#include <chrono>
#include <thread>
#include <boost/asio/use_future.hpp>

#include "async/asio.h"

namespace kelvo::async::testing {

template <class F>
auto run(F&& make, unsigned threads = 1) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return fut.get();
}

inline awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(use_awaitable);
}

}  // namespace kelvo::async::testing
