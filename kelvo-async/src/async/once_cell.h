#pragma once
// A value set at most once; readers see either nothing or the one value, never a change.
#include <atomic>
#include <mutex>
#include <optional>

namespace kelvo::async {

template <class T>
class OnceCell {
 public:
  // Returns false (and drops `value`) when the cell was already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // Null until set; the pointer stays valid for the cell's life.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace kelvo::async
