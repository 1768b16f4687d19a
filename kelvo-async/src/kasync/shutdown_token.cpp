#include "kasync/shutdown_token.h"

#include <vector>

namespace kasync {

struct ShutdownToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    callbacks.erase(id);
  }
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() const {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    for (auto& [id, fn] : state_->callbacks) to_run.push_back(std::move(fn));
    state_->callbacks.clear();
  }
  for (auto& fn : to_run) fn();
}

bool ShutdownToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

ShutdownToken::Registration ShutdownToken::on_cancel(std::function<void()> fn) const {
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

ShutdownToken::Registration& ShutdownToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (state_) static_cast<ShutdownToken::State*>(state_.get())->remove(id_);
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

ShutdownToken::Registration::~Registration() {
  if (state_) static_cast<ShutdownToken::State*>(state_.get())->remove(id_);
}

// The wait holds the shared state itself, never `this`: a token copy may die while a wait
// that was started from it is still pending.
awaitable<void> ShutdownToken::wait_cancelled(ShutdownToken token) {
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(ex, 1);
  auto reg = token.on_cancel([signal] { signal->try_send(error_code{}); });
  auto [ec] = co_await signal->async_receive(as_result);
  (void)ec;  // the wait itself was cancelled: it ends all the same
}

awaitable<void> ShutdownToken::cancelled() const { return wait_cancelled(*this); }

}  // namespace kasync
