#pragma once
// Wakes tasks that wait on it. notify_waiters wakes everyone waiting now; notify_one wakes one
// waiter, or leaves a single permit that the next wait takes at once.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "async/asio.h"

namespace kelvo::async {

class Notifier {
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

 public:
  void notify_waiters() {
    std::map<std::uint64_t, std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(mutex_);
      wake.swap(waiters_);
    }
    for (auto& [id, s] : wake) s->try_send(error_code{});
  }

  void notify_one() {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        permit_ = true;
        return;
      }
      auto it = waiters_.begin();
      wake = std::move(it->second);
      waiters_.erase(it);
    }
    wake->try_send(error_code{});
  }

  awaitable<void> notified() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Signal> signal;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (permit_) {
        permit_ = false;
        co_return;
      }
      signal = std::make_shared<Signal>(ex, 1);
      id = next_id_++;
      waiters_.emplace(id, signal);
    }
    auto [ec] = co_await signal->async_receive(as_result);
    if (ec) {
      std::lock_guard lock(mutex_);
      waiters_.erase(id);
      throw boost::system::system_error(ec);
    }
  }

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Signal>> waiters_;
};

}  // namespace kelvo::async
