#pragma once
// A value and the lock that guards it, so the value cannot be reached without the lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "async/brief_mutex.h"

namespace kelvo::async {

template <class T, class M, template <class> class L>
class Guard {
 public:
  Guard(M& m, T& v) : lock_(m), value_(v) {}
  T* operator->() const { return &value_; }
  T& operator*() const { return value_; }

 private:
  L<M> lock_;
  T& value_;
};

template <class T>
class Mutex {
 public:
  template <class... A>
  explicit Mutex(A&&... a) : value_(std::forward<A>(a)...) {}
  Guard<T, BriefMutex, std::unique_lock> lock() { return {mutex_, value_}; }

 private:
  BriefMutex mutex_;
  T value_;
};

// A write guard that counts the write when it lets go, before the lock is released.
template <class T>
class WriteGuard {
 public:
  WriteGuard(std::shared_mutex& m, T& v, std::atomic<std::uint64_t>& version)
      : lock_(m), value_(v), version_(version) {}
  ~WriteGuard() { version_.fetch_add(1, std::memory_order_release); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  T* operator->() const { return &value_; }
  T& operator*() const { return value_; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  T& value_;
  std::atomic<std::uint64_t>& version_;
};

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... a) : value_(std::forward<A>(a)...) {}
  Guard<const T, std::shared_mutex, std::shared_lock> read() const { return {mutex_, value_}; }
  WriteGuard<T> write() { return {mutex_, value_, version_}; }

  // The number of writes so far, read without the lock: a reader that remembers what it read
  // along with the version it saw before reading knows, while the version is unchanged, that
  // it would read the same again. Reading it touches no shared counter.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<std::uint64_t> version_{0};
  T value_;
};

}  // namespace kelvo::async
