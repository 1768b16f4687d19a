#pragma once
// The one stop signal of the process: every long-running loop holds a copy and awaits it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "async/asio.h"

namespace kelvo::async {

class ShutdownToken {
 public:
  ShutdownToken();

  // Idempotent; callbacks run once, on the cancelling thread, outside the lock.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it already is). Cancellable itself,
  // so racing an operation against it (`op || token.cancelled()`) stops a loop on shutdown.
  // Such a race must run on a strand: the loser is cancelled from the winner's thread, and
  // cancellation slots are not safe to emit while the other branch runs elsewhere.
  // A cancelled wait completes as well, without an exception (a race loses it at every turn
  // of a loop, so it costs no throw); a caller that awaits it alone and may itself be
  // cancelled checks is_cancelled() afterwards.
  awaitable<void> cancelled() const;

  // Runs `fn` on cancel (or at once if already cancelled). Unregistered when the handle dies.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class ShutdownToken;
    struct State;
    Registration(std::shared_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<void> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

 private:
  static awaitable<void> wait_cancelled(ShutdownToken token);
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::async
