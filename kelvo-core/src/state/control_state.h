#pragma once
// What the socket's methods reach apart from the Web Inspector's: the traffic part, the
// profiles, the MCP policy, the probe limit and the time the service started. Nothing of the
// Web Inspector bridge, so a change there does not touch these methods.
#include <atomic>
#include <cstdint>

#include "state/profile_state.h"
#include "state/runtime_status.h"
#include "state/traffic_state.h"

namespace kelvo {

struct ControlState : TrafficState, ProfileState {
  ControlState();
  ControlState(const ControlState&) = delete;

  std::atomic<std::uint8_t> mcp_policy_bits{McpPolicy{}.pack()};
  std::atomic<std::uint64_t> probe_timeout_ms{10000};
  const std::uint64_t core_started_at;

  McpPolicy mcp_policy() const { return McpPolicy::unpack(mcp_policy_bits.load()); }
  void set_mcp_policy(McpPolicy p) { mcp_policy_bits.store(p.pack()); }
};

}  // namespace kelvo
