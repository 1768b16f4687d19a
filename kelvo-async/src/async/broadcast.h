#pragma once
// A broadcast channel over a bounded ring: a sent value is offered to every subscriber that
// exists at that moment; a new subscriber sees only later values; a subscriber that falls more
// than `capacity` values behind loses the oldest and learns how many on its next receive.
// A value every subscriber has read is let go at once. Sending never waits, and neither it nor
// a receive costs more as subscribers accumulate (beyond waking those that wait).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/asio.h"
#include "async/brief_mutex.h"
#include "async/notifier.h"

namespace kelvo::async {

template <class T>
struct BroadcastRecv {
  std::optional<T> value;    // set when a value was received
  std::uint64_t lagged = 0;  // > 0: this many values were lost; no value this time
  bool closed = false;       // the bus was closed and everything was read
};

// What one batch receive found besides the values it appended.
struct BroadcastTake {
  std::size_t taken = 0;     // values appended
  std::uint64_t lagged = 0;  // > 0: this many values were lost; nothing taken this time
  bool closed = false;       // the bus was closed and everything was read
};

template <class T>
class Broadcast {
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

  struct Slot {
    T value;
    std::size_t unread;  // subscribers that still have to read it
  };

  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    BriefMutex mutex;
    std::size_t capacity;
    std::deque<Slot> ring;   // values with sequence numbers [head - ring.size(), head)
    std::uint64_t head = 0;  // sequence number of the next value sent
    std::size_t receivers = 0;
    std::uint64_t next_receiver = 1;
    bool closed = false;
    std::uint64_t next_waiter = 1;
    std::map<std::uint64_t, std::shared_ptr<Signal>> waiters;
    struct Armed {
      std::shared_ptr<Notifier> notifier;
      std::uint64_t at;  // wake once head reaches this
    };
    std::map<std::uint64_t, Armed> armed;  // by receiver id
    std::uint64_t first_armed = UINT64_MAX;  // the lowest `at` in `armed`

    std::uint64_t oldest() const { return head - ring.size(); }

    // Drops the leading values that no receiver still has to read.
    void trim_front() {
      while (!ring.empty() && ring.front().unread == 0) ring.pop_front();
    }

    // Everything waiting on a receive, and the armed notifiers that are due (all of them
    // when `all`).
    void take_wakers(std::vector<std::shared_ptr<Signal>>& signals, std::vector<std::shared_ptr<Notifier>>& notifiers,
                     bool all) {
      for (auto& [id, s] : waiters) signals.push_back(std::move(s));
      waiters.clear();
      if (!all && head < first_armed) return;
      first_armed = UINT64_MAX;
      for (auto it = armed.begin(); it != armed.end();) {
        if (all || it->second.at <= head) {
          notifiers.push_back(std::move(it->second.notifier));
          it = armed.erase(it);
        } else {
          first_armed = std::min(first_armed, it->second.at);
          ++it;
        }
      }
    }
  };

  static void wake(std::vector<std::shared_ptr<Signal>>& signals, std::vector<std::shared_ptr<Notifier>>& notifiers) {
    for (auto& s : signals) s->try_send(error_code{});
    for (auto& n : notifiers) n->notify_one();
  }

 public:
  class Relay;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), id_(other.id_), next_(other.next_) {}
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
      shared_->armed.erase(id_);
      const auto oldest = shared_->oldest();
      for (auto seq = std::max(next_, oldest); seq < shared_->head; ++seq) --shared_->ring[seq - oldest].unread;
      shared_->trim_front();
    }

    // Without waiting: a value, a lag report, closed, or nothing (empty optional in `value`
    // with lagged 0 and closed false) when nothing new was sent.
    BroadcastRecv<T> try_recv() {
      std::lock_guard lock(shared_->mutex);
      BroadcastRecv<T> r;
      if ((r.lagged = skip_lost_locked())) return r;
      if (next_ < shared_->head) {
        r.value = take_one_locked();
        shared_->trim_front();
        return r;
      }
      r.closed = shared_->closed;
      return r;
    }

    // Without waiting: appends up to `max` values to `out` under one lock. A lag report comes
    // alone, so the caller learns of it before any value sent after the lost ones.
    BroadcastTake try_recv_many(std::vector<T>& out, std::size_t max) {
      std::lock_guard lock(shared_->mutex);
      BroadcastTake r;
      if ((r.lagged = skip_lost_locked())) return r;
      for (; r.taken < max && next_ < shared_->head; ++r.taken) out.push_back(take_one_locked());
      shared_->trim_front();
      if (r.taken == 0) r.closed = shared_->closed;
      return r;
    }

    // As try_recv_many, but hands each value to `fn` (taking a const reference) under the
    // bus's lock instead of copying it out; `fn` must be brief, since senders wait meanwhile.
    template <class Fn>
    BroadcastTake try_visit_many(std::size_t max, Fn&& fn) {
      std::lock_guard lock(shared_->mutex);
      BroadcastTake r;
      if ((r.lagged = skip_lost_locked())) return r;
      const auto oldest = shared_->oldest();
      for (; r.taken < max && next_ < shared_->head; ++r.taken, ++next_) {
        auto& slot = shared_->ring[next_ - oldest];
        fn(static_cast<const T&>(slot.value));
        --slot.unread;
      }
      shared_->trim_front();
      if (r.taken == 0) r.closed = shared_->closed;
      return r;
    }

    // Has `n` notified once `count` values wait for this receiver (or at close), unless they
    // already do (then false, and nothing is armed). One arming serves one wake; a receiver
    // that can take its values later waits for a batch of them without being woken for each.
    bool arm(std::shared_ptr<Notifier> n, std::uint64_t count = 1) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->head - next_ >= count || shared_->closed) return false;
      const auto at = next_ + count;
      shared_->armed[id_] = typename Shared::Armed{std::move(n), at};
      shared_->first_armed = std::min(shared_->first_armed, at);
      return true;
    }

    // Values sent since this receiver's last read (more than the capacity when it lags).
    std::uint64_t pending() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->head - next_;
    }

    awaitable<BroadcastRecv<T>> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto r = try_recv();
        if (r.value || r.lagged || r.closed) co_return r;
        std::shared_ptr<Signal> signal;
        std::uint64_t waiter_id = 0;
        {
          std::lock_guard lock(shared_->mutex);
          if (next_ < shared_->head || shared_->closed) continue;
          signal = std::make_shared<Signal>(ex, 1);
          waiter_id = shared_->next_waiter++;
          shared_->waiters.emplace(waiter_id, signal);
        }
        auto [ec] = co_await signal->async_receive(as_result);
        if (ec) {
          std::lock_guard lock(shared_->mutex);
          shared_->waiters.erase(waiter_id);
          throw boost::system::system_error(ec);
        }
      }
    }

   private:
    friend class Broadcast;
    friend class Relay;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t id, std::uint64_t next) : shared_(std::move(s)), id_(id), next_(next) {}

    // Moves past values that fell out of the ring; returns how many.
    std::uint64_t skip_lost_locked() {
      const auto oldest = shared_->oldest();
      if (next_ >= oldest) return 0;
      const auto lost = oldest - next_;
      next_ = oldest;
      return lost;
    }

    // The value at next_ (which must be in the ring): the last reader takes it, others copy.
    T take_one_locked() {
      auto& slot = shared_->ring[next_ - shared_->oldest()];
      ++next_;
      if (--slot.unread == 0) return std::move(slot.value);
      return slot.value;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t id_;
    std::uint64_t next_;
  };

  // Arms the bus once on behalf of many receivers whose tasks share one thread, and wakes
  // them from its own task there: a sender pays for one wake however many receivers wait,
  // and a burst of sends wakes each receiver once. `serve` runs the relay until the bus closes.
  class Relay {
   public:
    explicit Relay(const Broadcast& bus) : shared_(bus.shared_) {
      std::lock_guard lock(shared_->mutex);
      id_ = shared_->next_receiver++;
    }
    Relay(const Relay&) = delete;
    ~Relay() {
      std::lock_guard lock(shared_->mutex);
      shared_->armed.erase(id_);
    }

    // As Receiver::arm, with the wake passed on by this relay.
    bool arm(Receiver& rx, std::shared_ptr<Notifier> n, std::uint64_t count = 1) {
      std::lock_guard relay_lock(mutex_);
      std::lock_guard lock(shared_->mutex);
      if (shared_->head - rx.next_ >= count || shared_->closed) return false;
      const auto at = rx.next_ + count;
      waiters_[rx.id_] = typename Shared::Armed{std::move(n), at};
      arm_bus_locked(at);
      return true;
    }

    static awaitable<void> serve(std::shared_ptr<Relay> relay) {
      for (;;) {
        co_await relay->wake_->notified();
        if (!relay->pass()) co_return;
      }
    }

   private:
    void arm_bus_locked(std::uint64_t at) {
      auto it = shared_->armed.find(id_);
      if (it != shared_->armed.end() && it->second.at <= at) return;
      shared_->armed[id_] = typename Shared::Armed{wake_, at};
      shared_->first_armed = std::min(shared_->first_armed, at);
    }

    // Wakes the receivers that are due; false once the bus is closed (all were woken).
    bool pass() {
      std::vector<std::shared_ptr<Notifier>> due;
      bool open = true;
      {
        std::lock_guard relay_lock(mutex_);
        std::lock_guard lock(shared_->mutex);
        open = !shared_->closed;
        std::uint64_t next_at = UINT64_MAX;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
          if (!open || it->second.at <= shared_->head) {
            due.push_back(std::move(it->second.notifier));
            it = waiters_.erase(it);
          } else {
            next_at = std::min(next_at, it->second.at);
            ++it;
          }
        }
        if (next_at != UINT64_MAX) arm_bus_locked(next_at);
      }
      for (auto& n : due) n->notify_one();
      return open;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
    std::shared_ptr<Notifier> wake_ = std::make_shared<Notifier>();
    std::mutex mutex_;  // taken before the bus's
    std::map<std::uint64_t, typename Shared::Armed> waiters_;  // by receiver id
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

  // Returns false, dropping the value, when no subscriber exists.
  bool send(T value) const {
    std::vector<std::shared_ptr<Signal>> signals;
    std::vector<std::shared_ptr<Notifier>> notifiers;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receivers == 0 || shared_->closed) return false;
      shared_->ring.push_back(Slot{std::move(value), shared_->receivers});
      ++shared_->head;
      while (shared_->ring.size() > shared_->capacity) shared_->ring.pop_front();
      if (!shared_->waiters.empty() || shared_->head >= shared_->first_armed) shared_->take_wakers(signals, notifiers, false);
    }
    wake(signals, notifiers);
    return true;
  }

  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    const auto id = shared_->next_receiver++;
    return Receiver(shared_, id, shared_->head);
  }

  void close() const {
    std::vector<std::shared_ptr<Signal>> signals;
    std::vector<std::shared_ptr<Notifier>> notifiers;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      shared_->take_wakers(signals, notifiers, true);
    }
    wake(signals, notifiers);
  }

  // Values kept for receivers that have not read them yet.
  std::size_t buffered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ring.size();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvo::async
