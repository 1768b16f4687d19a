#include "intercept/origin/first_connect.h"

namespace kelvo::intercept {
namespace {
constexpr std::size_t kRememberedOrigins = 4096;  // then the memory starts afresh
}

awaitable<std::shared_ptr<FirstConnects::Turn>> FirstConnects::begin(const std::string& origin,
                                                                      std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::now() + limit);
  {
    std::lock_guard lock(mu_);
    if (http1_.contains(origin)) co_return nullptr;
    auto it = pending_.find(origin);
    if (it == pending_.end()) {
      auto turn = std::make_shared<Turn>();
      turn->owner = this;
      turn->origin = origin;
      pending_[origin] = turn;
      co_return turn;
    }
    it->second->waiters.push_back([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  }
  auto [ec] = co_await timer->async_wait(async::as_result);
  (void)ec;  // the opener is done, or it took too long: either way go on
  co_return nullptr;
}

void FirstConnects::Turn::done(bool http1) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(owner->mu_);
    if (finished) return;
    finished = true;
    owner->pending_.erase(origin);
    if (http1) {
      if (owner->http1_.size() >= kRememberedOrigins) owner->http1_.clear();
      owner->http1_.insert(origin);
    }
    wake = std::move(waiters);
  }
  for (auto& w : wake) w();
}

}  // namespace kelvo::intercept
