#include "wir_manager/periodic.h"

namespace kelvo::wir_manager {

namespace asio = async::asio;
using namespace async::asio::experimental::awaitable_operators;

async::awaitable<void> every(std::chrono::steady_clock::duration period, async::ShutdownToken token,
                              std::function<void()> tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto r = co_await (timer.async_wait(async::as_result) || token.cancelled());
    if (r.index() == 1 || token.is_cancelled()) co_return;
    tick();
    due += period;
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due = now + period;
  }
}

}  // namespace kelvo::wir_manager
