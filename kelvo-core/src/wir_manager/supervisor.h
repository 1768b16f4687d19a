#pragma once
// The device supervisor, on the main runtime: one device task per connected device, a
// generation per udid so that the end of a replaced task touches nothing, and reconnect
// requests with a back-off after failures.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "wir_manager/bridge_handles.h"
#include "wir_manager/messages.h"

namespace kelvo::wir_manager {

// 1, 2, 4, 8, 16, then 30 s for the n-th failure in a row (n from 0).
std::chrono::seconds backoff_delay(std::uint32_t n);

// Runs until the message channel closes or the service shuts down.
async::awaitable<void> run_supervisor(BridgeHandles bridge, SupervisorTx rx, ReconnectTx reconnect_tx);

}  // namespace kelvo::wir_manager
