#pragma once
// A broadcast channel over a bounded ring: a sent value is offered to every subscriber that
// exists at that moment; a new subscriber sees only later values; a subscriber that falls more
// than `capacity` values behind loses the oldest and learns how many on its next receive.
// A value every subscriber has read is let go at once. Sending never waits.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kasync/asio.h"

namespace kasync {

template <class T>
struct BroadcastRecv {
  std::optional<T> value;    // set when a value was received
  std::uint64_t lagged = 0;  // > 0: this many values were lost; no value this time
  bool closed = false;       // the bus was closed and everything was read
};

template <class T>
class Broadcast {
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> ring;      // values with sequence numbers [head - ring.size(), head)
    std::uint64_t head = 0;  // sequence number of the next value sent
    std::size_t receivers = 0;
    std::uint64_t next_receiver = 1;
    std::map<std::uint64_t, std::uint64_t> positions;  // each receiver's next sequence number
    bool closed = false;
    std::uint64_t next_waiter = 1;
    std::map<std::uint64_t, std::shared_ptr<Signal>> waiters;

    // Drops the values that no receiver still has to read.
    void trim() {
      std::uint64_t lowest = head;
      for (const auto& [id, next] : positions) lowest = std::min(lowest, next);
      while (!ring.empty() && head - ring.size() < lowest) ring.pop_front();
    }

    std::vector<std::shared_ptr<Signal>> take_waiters() {
      std::vector<std::shared_ptr<Signal>> out;
      for (auto& [id, s] : waiters) out.push_back(std::move(s));
      waiters.clear();
      return out;
    }
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), id_(other.id_), next_(other.next_) {}
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
      shared_->positions.erase(id_);
      shared_->trim();
    }

    // Without waiting: a value, a lag report, closed, or nothing (empty optional in `value`
    // with lagged 0 and closed false) when nothing new was sent.
    BroadcastRecv<T> try_recv() {
      std::lock_guard lock(shared_->mutex);
      return take_locked();
    }

    awaitable<BroadcastRecv<T>> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        std::shared_ptr<Signal> signal;
        std::uint64_t waiter_id = 0;
        {
          std::lock_guard lock(shared_->mutex);
          auto r = take_locked();
          if (r.value || r.lagged || r.closed) co_return r;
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
    Receiver(std::shared_ptr<Shared> s, std::uint64_t id, std::uint64_t next) : shared_(std::move(s)), id_(id), next_(next) {}

    BroadcastRecv<T> take_locked() {
      BroadcastRecv<T> r;
      auto oldest = shared_->head - shared_->ring.size();
      if (next_ < oldest) {
        r.lagged = oldest - next_;
        next_ = oldest;
        shared_->positions[id_] = next_;
        return r;
      }
      if (next_ < shared_->head) {
        const bool was_lowest = next_ == oldest;
        r.value = shared_->ring[next_ - oldest];
        ++next_;
        shared_->positions[id_] = next_;
        if (was_lowest) shared_->trim();
        return r;
      }
      r.closed = shared_->closed;
      return r;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t id_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

  // Returns false, dropping the value, when no subscriber exists.
  bool send(T value) const {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receivers == 0 || shared_->closed) return false;
      shared_->ring.push_back(std::move(value));
      ++shared_->head;
      while (shared_->ring.size() > shared_->capacity) shared_->ring.pop_front();
      wake = shared_->take_waiters();
    }
    for (auto& s : wake) s->try_send(error_code{});
    return true;
  }

  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    const auto id = shared_->next_receiver++;
    shared_->positions[id] = shared_->head;
    return Receiver(shared_, id, shared_->head);
  }

  void close() const {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      wake = shared_->take_waiters();
    }
    for (auto& s : wake) s->try_send(error_code{});
  }

  // Values kept for receivers that have not read them yet.
  std::size_t buffered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ring.size();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kasync
