#pragma once
// The page sweep: every 10 s, pages orphaned for 300 s or more turn gone, each announced with
// "wir.pageStateChanged" on the event bus.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "wir_manager/bridge_handles.h"
#include "wir_state/registry_types.h"

namespace kelvo::wir_manager {

inline constexpr std::chrono::seconds kSweepPeriod{10};

// One sweep at `now` under the registry lock; the lines to send, oldest orphaned first.
std::vector<std::string> sweep_pages(wir_state::Shared& wir, wir_state::Instant now);

// Until the service shuts down.
async::awaitable<void> run_sweep(BridgeHandles bridge);

}  // namespace kelvo::wir_manager
