#pragma once
// A one-value channel: the sender answers at most once; a receiver whose sender was dropped
// unanswered learns so instead of waiting for ever. An answer given before the receiver waits
// is kept, and a wait with a time limit leaves a later answer to the next wait.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/asio.h"

namespace kelvo::async {

template <class T>
class Oneshot {
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

  struct Shared {
    std::mutex mutex;
    std::optional<T> value;
    bool answered = false;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<Signal> signal;  // made by a wait, on the waiter's executor

    void wake(std::unique_lock<std::mutex>& lock) {
      auto s = signal;
      lock.unlock();
      if (s) s->try_send(error_code{});
    }
  };

 public:
  // What a wait ended with: the answer, the limit (timed_out), or neither: the sender was
  // dropped unanswered.
  struct Waited {
    std::optional<T> value;
    bool timed_out = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        shared_ = std::move(o.shared_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone or an answer was already sent.
    bool send(T value) {
      if (!shared_) return false;
      std::unique_lock lock(shared_->mutex);
      if (shared_->receiver_gone || shared_->answered) return false;
      shared_->value = std::move(value);
      shared_->answered = true;
      shared_->wake(lock);
      return true;
    }
    bool is_closed() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return shared_->receiver_gone;
    }

   private:
    void drop() {
      if (!shared_) return;
      std::unique_lock lock(shared_->mutex);
      shared_->sender_gone = true;
      shared_->wake(lock);
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }

    // The value, or nothing when the sender was dropped unanswered. A cancelled wait throws.
    awaitable<std::optional<T>> recv() {
      Waited w = co_await recv_for(std::chrono::steady_clock::duration::max());
      co_return std::move(w.value);
    }

    // The answer, the sender's drop, or timed_out once `limit` has passed (a zero limit takes
    // only what is there already). A cancelled wait throws.
    awaitable<Waited> recv_for(std::chrono::steady_clock::duration limit) {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, limit);
      // The signal belongs to this wait's executor: forget it when the wait ends, so a late
      // answer or drop never touches a channel whose executor may be gone.
      struct ForgetSignal {
        Shared& sh;
        ~ForgetSignal() {
          std::lock_guard lock(sh.mutex);
          sh.signal.reset();
        }
      } forget{*shared_};
      for (;;) {
        std::shared_ptr<Signal> signal;
        {
          std::lock_guard lock(shared_->mutex);
          if (shared_->value) co_return Waited{std::exchange(shared_->value, std::nullopt), false};
          if (shared_->sender_gone || shared_->answered) co_return Waited{};
          if (!shared_->signal) shared_->signal = std::make_shared<Signal>(ex, 1);
          signal = shared_->signal;
        }
        auto r = co_await (signal->async_receive(as_result) || timer.async_wait(as_result));
        auto [ec] = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (r.index() == 1) co_return Waited{std::nullopt, true};
      }
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kelvo::async
