#pragma once
// A value and the lock that guards it, so the value cannot be reached without the lock.
#include <mutex>
#include <shared_mutex>

#include "kasync/brief_mutex.h"

namespace kasync {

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

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... a) : value_(std::forward<A>(a)...) {}
  Guard<const T, std::shared_mutex, std::shared_lock> read() const { return {mutex_, value_}; }
  Guard<T, std::shared_mutex, std::unique_lock> write() { return {mutex_, value_}; }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace kasync
