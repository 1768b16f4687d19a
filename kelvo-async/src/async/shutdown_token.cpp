#include "async/shutdown_token.h"

#include <array>
#include <atomic>
#include <vector>

namespace kelvo::async {

namespace {
// Every connection registers a callback while it waits for its next request, from every I/O
// thread: the callbacks are kept in shards picked by the registering thread, so that those
// threads do not queue on one lock. Threads take shards in turn as they first register, so
// up to kShards threads never share one (a hash of the thread's id put two of four I/O
// threads on one shard more often than not).
constexpr std::uint64_t kShards = 8;

std::uint64_t this_thread_shard() {
  static std::atomic<std::uint64_t> next{0};
  thread_local const std::uint64_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}
}  // namespace

struct ShutdownToken::State {
  struct Shard {
    std::mutex mutex;
    bool cancelled = false;  // this shard's callbacks have been taken
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> next_id{1};
  std::array<Shard, kShards> shards;

  // The low bits of an id name its shard.
  void remove(std::uint64_t id) {
    auto& shard = shards[id % kShards];
    std::lock_guard lock(shard.mutex);
    shard.callbacks.erase(id);
  }
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() const {
  if (state_->cancelled.exchange(true)) return;
  std::vector<std::function<void()>> to_run;
  for (auto& shard : state_->shards) {
    std::lock_guard lock(shard.mutex);
    shard.cancelled = true;
    for (auto& [id, fn] : shard.callbacks) to_run.push_back(std::move(fn));
    shard.callbacks.clear();
  }
  for (auto& fn : to_run) fn();
}

bool ShutdownToken::is_cancelled() const { return state_->cancelled.load(); }

ShutdownToken::Registration ShutdownToken::on_cancel(std::function<void()> fn) const {
  const auto index = this_thread_shard();
  auto& shard = state_->shards[index];
  {
    std::unique_lock lock(shard.mutex);
    if (!shard.cancelled) {
      auto id = state_->next_id.fetch_add(1) * kShards + index;
      shard.callbacks.emplace(id, std::move(fn));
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

}  // namespace kelvo::async
