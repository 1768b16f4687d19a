#pragma once
// A one-value channel: the sender answers at most once; a receiver whose sender was dropped
// unanswered learns so instead of waiting for ever.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kasync/asio.h"

namespace kasync {

template <class T>
class Oneshot {
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

  struct Shared {
    explicit Shared(const Executor& ex) : signal(ex, 1) {}
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;           // answered or sender dropped
    bool receiver_gone = false;
    Signal signal;

    void finish(std::optional<T> v) {
      {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        value = std::move(v);
      }
      signal.try_send(error_code{});
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        if (shared_) shared_->finish(std::nullopt);
        shared_ = std::move(o.shared_);
      }
      return *this;
    }
    ~Sender() {
      if (shared_) shared_->finish(std::nullopt);
    }
    // False when the receiver is gone or an answer was already sent.
    bool send(T value) {
      if (!shared_) return false;
      bool gone;
      {
        std::lock_guard lock(shared_->mutex);
        gone = shared_->receiver_gone || shared_->done;
      }
      shared_->finish(std::move(value));
      shared_.reset();
      return !gone;
    }
    bool is_closed() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return shared_->receiver_gone;
    }

   private:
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
    // The value, or nothing when the sender was dropped unanswered.
    awaitable<std::optional<T>> recv() {
      auto [ec] = co_await shared_->signal.async_receive(as_result);
      if (ec) throw boost::system::system_error(ec);  // the wait itself was cancelled
      std::lock_guard lock(shared_->mutex);
      co_return std::move(shared_->value);
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(const Executor& ex) {
    auto s = std::make_shared<Shared>(ex);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kasync
