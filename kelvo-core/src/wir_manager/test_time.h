#pragma once
// The tests' starting instant: an hour past the clock's epoch, so that times before it exist.
#include <chrono>

#include "wir_state/registry_types.h"

namespace kelvo::wir_manager {

inline const wir_state::Instant t0 = wir_state::Instant{} + std::chrono::hours(1);

}  // namespace kelvo::wir_manager
