#pragma once
// The budget over the consoles of all pages together.
#include <cstdint>
#include <vector>

#include "wir_state/registry_types.h"

namespace kelvo::wir_state {

inline constexpr std::uint64_t kGlobalBudget = 33554432;

// While all consoles together cost more than the budget, empties the whole console of the
// page whose newest entry is oldest (the first such page in device, app, page order on a tie).
// Run under the registry lock after every console append.
void enforce_global_budget(std::vector<DeviceEntry>& devices);

}  // namespace kelvo::wir_state
