#include "async/accept_backoff.h"

namespace kelvo::async {

awaitable<void> AcceptBackoff::failed(const error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (last_warning_ == std::chrono::steady_clock::time_point{} || now - last_warning_ >= kAcceptWarnEvery) {
    std::string line = ec.message();
    if (unreported_ > 0) line += " (and " + std::to_string(unreported_) + " more failures)";
    warn_(line);
    last_warning_ = now;
    unreported_ = 0;
  } else {
    ++unreported_;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptPause);
  auto waited = co_await pause.async_wait(as_result);
  (void)waited;  // cancelled or not, the loop goes on and looks at its shutdown token
}

}  // namespace kelvo::async
