#pragma once
// Minimal services that start-up runs until the real ones are wired in their place.
#include <atomic>
#include <memory>

#include "kasync/asio.h"
#include "state/app_state.h"

namespace kelvo::core {

// The Web Inspector bridge: nothing to do yet; its registry is empty.
void spawn_wir(const std::shared_ptr<AppState>& state);

}  // namespace kelvo::core
