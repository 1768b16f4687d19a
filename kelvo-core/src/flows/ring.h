#pragma once
// A double-ended queue over one growing array whose slots are reused once it stops growing.
// The flow store keeps its flows in one: a deque of values as large as a flow holds one per
// node, so every flow stored and evicted cost an allocation and a free under the store's lock.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace kelvo::flows {

template <class T>
class Ring {
 public:
  template <class R, class V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iter(R* ring, std::size_t i) : ring_(ring), i_(i) {}
    reference operator*() const { return (*ring_)[i_]; }
    pointer operator->() const { return &(*ring_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    R* ring_;
    std::size_t i_;
  };
  using iterator = Iter<Ring, T>;
  using const_iterator = Iter<const Ring, const T>;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& operator[](std::size_t i) { return slots_[slot(i)]; }
  const T& operator[](std::size_t i) const { return slots_[slot(i)]; }
  T& front() { return slots_[front_]; }
  const T& front() const { return slots_[front_]; }

  void push_back(T&& v) {
    if (count_ < slots_.size()) {
      slots_[slot(count_)] = std::move(v);
    } else {
      // Full: grow in place, the oldest first again so the new slot follows the newest.
      std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(front_), slots_.end());
      front_ = 0;
      slots_.push_back(std::move(v));
    }
    ++count_;
  }

  // Pops the front and pushes `v` (the ring must not be empty). When every slot is taken, `v`
  // goes into the front's slot, which then follows the newest: what the caller did not move
  // out of the front is freed here, and no slot is reset on the way.
  void replace_front(T&& v) {
    if (count_ < slots_.size()) {
      pop_front();
      push_back(std::move(v));
      return;
    }
    slots_[front_] = std::move(v);
    front_ = (front_ + 1) % slots_.size();
  }

  // The slot is reset, so what the caller did not move out of it is freed here.
  void pop_front() {
    slots_[front_] = T{};
    front_ = (front_ + 1) % slots_.size();
    --count_;
  }

  void clear() {
    slots_.clear();
    front_ = 0;
    count_ = 0;
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, count_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  std::size_t slot(std::size_t i) const { return (front_ + i) % slots_.size(); }

  std::vector<T> slots_;
  std::size_t front_ = 0;  // slot of the first element
  std::size_t count_ = 0;
};

}  // namespace kelvo::flows
