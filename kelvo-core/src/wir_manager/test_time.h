#pragma once
// The tests' starting instant: an hour past the clock's epoch, so that times before it exist.
#include <chrono>

#include "inspector/registry_types.h"

namespace kelvo::wir_manager {

inline const Instant t0 = Instant{} + std::chrono::hours(1);

}  // namespace kelvo::wir_manager
