#pragma once
// What the Web Inspector bridge shares with the socket's methods: the inspection policy, the
// registry, the console bus and the evaluation limit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "inspector/wir_shared.h"
#include "kasync/broadcast.h"
#include "kasync/notifier.h"

namespace kelvo {

inline constexpr std::size_t kConsoleBusCapacity = 64;

struct InspectorState {
  std::atomic<bool> inspection_enabled{false};
  std::atomic<std::uint64_t> inspection_generation{0};
  std::mutex policy_lock;  // before the registry's lock
  WirShared wir_shared;
  kasync::Broadcast<std::string> console_bus{kConsoleBusCapacity};
  kasync::Notifier inspection_changed;
  std::atomic<std::uint64_t> eval_timeout_ms{10000};
};

}  // namespace kelvo
