#pragma once
// What a device task writes into the registry, under the lock its caller holds: the events of
// attached pages and the markers of finished navigations. Also which applications a device
// task follows at all.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wir/console.h"
#include "wir/msg.h"
#include "wir_state/registry.h"

namespace kelvo::wir_manager {

// Safari, and applications that are neither Apple's own nor proxies.
bool app_accepted(const wir::WirApp& app);

// Applies one event of the page `handle` when the device is still at `conn_gen`; true when
// the page list changed, so a "wir.pagesChanged" is due.
bool apply_page_event(wir_state::Registry& reg, std::string_view udid, std::uint64_t conn_gen,
                      const std::string& handle, const wir::PageEvent& event, std::uint64_t received_at);

// A navigation marker in the console of each page whose navigation a listing resolved.
void mark_navigations(wir_state::Registry& reg, const std::vector<std::string>& handles, std::uint64_t received_at);

}  // namespace kelvo::wir_manager
