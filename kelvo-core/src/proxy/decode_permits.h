#pragma once
// A process-wide counting semaphore over a buffered channel: a permit is a buffered value, so
// acquiring waits while all are out, and releasing hands one to the next waiter.
#include <cstddef>
#include <memory>

#include "async/asio.h"

namespace kelvo::proxy {

class DecodePermits {
 public:
  // Releases its permit when destroyed.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<async::Channel<bool>> ch) : ch_(std::move(ch)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<async::Channel<bool>> ch_;
  };

  // Waits for one of `count` permits (the semaphore is made with `count` on first use).
  static async::awaitable<Permit> acquire(std::size_t count);
};

}  // namespace kelvo::proxy
