#pragma once
// For tests on an I/O context: waits, letting the context run, until a condition holds or a
// limit passes.
#include <chrono>
#include <functional>

#include "async/asio.h"

namespace kelvo::wir_manager::testing {

// Whether `pred` held by the time `limit` passed; looks every 20 ms.
inline async::awaitable<bool> poll_until(std::function<bool()> pred, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  async::asio::steady_timer t(co_await async::asio::this_coro::executor);
  for (auto left = limit; left > 0ms; left -= 20ms) {
    if (pred()) co_return true;
    t.expires_after(20ms);
    co_await t.async_wait(async::as_result);
  }
  co_return pred();
}

}  // namespace kelvo::wir_manager::testing
