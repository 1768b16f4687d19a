#pragma once
// A rule table behind a read-write lock, with a flag that says, without the lock, whether the
// table is switched off or empty. Every proxied request asks each table, and nearly always
// there is nothing in it: taking the lock would pass its shared counter between the I/O
// threads' caches on every request.
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "async/locked.h"

namespace kelvo {

template <class T>
class RuleTable {
 public:
  auto read() const { return table_.read(); }

  // Replaces the switch and the rules together; returns the number of rules.
  template <class Rule>
  std::size_t replace_all(bool enabled, std::vector<Rule> rules) {
    auto table = table_.write();
    const std::size_t n = table->replace_all(enabled, std::move(rules));
    idle_.store(!enabled || n == 0, std::memory_order_release);
    return n;
  }

  // Switched off or without rules as of the last replacement: no rule can apply.
  bool idle() const { return idle_.load(std::memory_order_acquire); }

 private:
  async::RwLock<T> table_;
  std::atomic<bool> idle_{true};  // a new table is switched off
};

}  // namespace kelvo
