#pragma once
// What the Web Inspector bridge shares with the socket's methods: the inspection policy, the
// registry behind its one mutex, the console bus and the evaluation limit. Every reader and
// writer of the registry holds its lock for a short section without waits; nothing that
// blocks or notifies runs inside it. A holder that throws part-way leaves the registry as it
// was at that point, still usable.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "async/broadcast.h"
#include "async/locked.h"
#include "async/notifier.h"
#include "wir_state/registry.h"

namespace kelvo::wir_state {

inline constexpr std::size_t kConsoleBusCapacity = 64;

struct Shared {
  std::atomic<bool> inspection_enabled{false};
  std::atomic<std::uint64_t> inspection_generation{0};
  std::mutex policy_lock;  // before the registry's lock
  // The guard reaches the registry (`registry.lock()->snapshot(...)`); dropping it unlocks.
  async::Mutex<Registry> registry;
  async::Broadcast<std::string> console_bus{kConsoleBusCapacity};
  async::Notifier inspection_changed;
  std::atomic<std::uint64_t> eval_timeout_ms{10000};
};

}  // namespace kelvo::wir_state
