#pragma once
// A one-value channel: the sender answers at most once; a receiver whose sender was dropped
// unanswered learns so instead of waiting for ever.
#include <memory>
#include <optional>
#include <utility>

#include "kasync/asio.h"

namespace kasync {

template <class T>
class Oneshot {
  using Chan = Channel<T>;

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Chan> c) : chan_(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (chan_) chan_->close();
    }
    // False when the receiver is gone or an answer was already sent.
    bool send(T value) {
      if (!chan_) return false;
      bool ok = chan_->try_send(error_code{}, std::move(value));
      chan_->close();
      chan_.reset();
      return ok;
    }
    bool is_closed() const { return !chan_ || !chan_->is_open(); }

   private:
    std::shared_ptr<Chan> chan_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Chan> c) : chan_(std::move(c)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (chan_) chan_->close();
    }
    // The value, or nothing when the sender was dropped unanswered.
    awaitable<std::optional<T>> recv() {
      auto [ec, v] = co_await chan_->async_receive(as_result);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return std::nullopt;
      co_return std::optional<T>(std::move(v));
    }

   private:
    std::shared_ptr<Chan> chan_;
  };

  static std::pair<Sender, Receiver> make(const Executor& ex) {
    auto c = std::make_shared<Chan>(ex, 1);
    return {Sender(c), Receiver(c)};
  }
};

}  // namespace kasync
