#pragma once
// Calls into the rule tables and the breakpoint coordinator that are still being built. Each
// turns into the plain call once the callee has it; until then it does nothing.
// TODO(rules): replace each body by the direct call when the tables land.
#include <cstdint>
#include <string>
#include <vector>

#include "state/app_state.h"

namespace kelvo::ipc {

// The decrypt list's hosts, sorted.
template <class List = DecryptList>
std::vector<std::string> decrypt_hosts(const List& list) {
  if constexpr (requires { list.hosts(); }) {
    auto hosts = list.hosts();
    return std::vector<std::string>(hosts.begin(), hosts.end());
  } else {
    return {};
  }
}

// Gives up the breakpoint lease if connection `conn_id` holds it.
template <class Coordinator = BreakpointCoordinator>
void release_lease(Coordinator& coordinator, std::uint64_t conn_id) {
  if constexpr (requires { coordinator.release(conn_id); }) coordinator.release(conn_id);
}

}  // namespace kelvo::ipc
