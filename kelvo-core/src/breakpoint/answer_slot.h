#pragma once
// A one-answer channel for a held flow. Unlike a buffered channel that is closed right after
// the send, an answer given before the waiter starts waiting is kept, not lost. The waiter
// learns when the sender was dropped unanswered, and can give up after a time limit.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kasync/asio.h"

namespace kelvo::breakpoint {

template <class T>
struct SlotWait {
  std::optional<T> value;  // the answer
  bool timed_out = false;  // no answer within the limit; neither set: sender dropped unanswered
};

template <class T>
class AnswerSlot {
  using Signal = kasync::asio::experimental::concurrent_channel<void(kasync::error_code)>;

  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool answered = false;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<Signal> signal;  // created by the first wait

    void wake(std::unique_lock<std::mutex>& lock) {
      auto s = signal;
      lock.unlock();
      if (s) s->try_send(kasync::error_code{});
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      drop();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Sender() { drop(); }

    // False when the waiter is gone or an answer was already given.
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      if (state_->receiver_gone || state_->answered) return false;
      state_->value = std::move(value);
      state_->answered = true;
      state_->wake(lock);
      return true;
    }

   private:
    void drop() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      state_->sender_gone = true;
      state_->wake(lock);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

    // Waits for the answer, for the sender's drop, or until `limit` has passed.
    kasync::awaitable<SlotWait<T>> wait(std::chrono::steady_clock::duration limit) {
      using namespace kasync::asio::experimental::awaitable_operators;
      auto ex = co_await kasync::asio::this_coro::executor;
      kasync::asio::steady_timer timer(ex, limit);
      // The signal belongs to this wait's executor: forget it when the wait ends, so a late
      // answer or drop never touches a channel whose executor may be gone.
      struct ForgetSignal {
        State& st;
        ~ForgetSignal() {
          std::lock_guard lock(st.mutex);
          st.signal.reset();
        }
      } forget{*state_};
      for (;;) {
        std::shared_ptr<Signal> signal;
        {
          std::lock_guard lock(state_->mutex);
          if (state_->value) co_return SlotWait<T>{std::exchange(state_->value, std::nullopt), false};
          if (state_->sender_gone || state_->answered) co_return SlotWait<T>{};
          if (!state_->signal) state_->signal = std::make_shared<Signal>(ex, 1);
          signal = state_->signal;
        }
        auto r = co_await (signal->async_receive(kasync::as_result) || timer.async_wait(kasync::as_result));
        // A cancelled wait (the hold task is going away) ends here, as any cancelled operation.
        auto [ec] = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
        if (ec == kasync::asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (r.index() == 1) co_return SlotWait<T>{std::nullopt, true};
      }
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kelvo::breakpoint
