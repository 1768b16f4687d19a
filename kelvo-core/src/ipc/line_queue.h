#pragma once
// A thread-safe FIFO of outgoing or incoming lines for one connection. Pushing never waits:
// it fails when the queue is full or closed. Every push, and closing, wakes the one task
// that drains the queue through the shared notifier, which it may share with other sources.
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/notifier.h"

namespace kelvo::ipc {

enum class Push { ok, full, closed };

template <class T>
class LineQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  LineQueue(std::size_t capacity, std::shared_ptr<async::Notifier> wake)
      : capacity_(capacity), wake_(std::move(wake)) {}

  Push try_push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Push::closed;
      if (items_.size() >= capacity_) return Push::full;
      items_.push_back(std::move(value));
    }
    wake_->notify_one();
    return Push::ok;
  }

  // Pushes every value that fits, under one lock and with one wake; full when some did not
  // fit (those are dropped).
  Push try_push_all(std::vector<T>& values) {
    if (values.empty()) return Push::ok;
    bool all = true;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Push::closed;
      for (auto& v : values) {
        if (items_.size() >= capacity_) {
          all = false;
          break;
        }
        items_.push_back(std::move(v));
      }
    }
    values.clear();
    wake_->notify_one();
    return all ? Push::ok : Push::full;
  }

  // Moves up to `max` values into `out` under one lock, stopping early once `enough(out)`.
  template <class Enough>
  void pop_some(std::vector<T>& out, std::size_t max, Enough enough) {
    std::lock_guard lock(mutex_);
    for (std::size_t n = 0; n < max && !items_.empty() && !enough(out); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Refuses further pushes; what is queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_->notify_one();
  }

  // Closes and drops everything still queued.
  void close_and_clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    wake_->notify_one();
  }

  bool closed_and_empty() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::shared_ptr<async::Notifier> wake_;
};

}  // namespace kelvo::ipc
