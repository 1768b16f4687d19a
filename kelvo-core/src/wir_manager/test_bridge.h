#pragma once
// The bridge's handles over one whole state, as the service hands them, for tests that also
// look at the state's other parts.
#include <memory>

#include "state/app_state.h"
#include "wir_manager/bridge_handles.h"

namespace kelvo::wir_manager::testing {

inline BridgeHandles bridge_of(const std::shared_ptr<AppState>& state) {
  return {state, state, state->shutdown_token};
}

}  // namespace kelvo::wir_manager::testing
