#pragma once
// The one record every task of the service shares, by shared_ptr: the traffic path's part
// (traffic_state.h), the Web Inspector bridge's part (inspector_state.h) and what only the
// socket's methods and the configuration server use. A subsystem is handed the part it uses.
// Each table has its own lock; locks are taken briefly and never across a wait. Where two are
// held at once the order is:
//   profile_content before runtime_status and before flow_store;
//   runtime_status before decrypt_list; mapping_table before decrypt_list;
//   policy_lock before the wir_shared registry; the proxy's WebSocket flow map before flow_store.
#include <atomic>
#include <cstdint>
#include <memory>

#include "kasync/locked.h"
#include "kasync/shutdown_token.h"
#include "state/inspector_state.h"
#include "state/runtime_status.h"
#include "state/traffic_state.h"

namespace kelvo {

struct AppState : TrafficState, InspectorState {
  static std::shared_ptr<AppState> create();
  AppState();
  AppState(const AppState&) = delete;

  kasync::RwLock<ProfileContent> profile_content;
  std::atomic<std::uint8_t> mcp_policy_bits{McpPolicy{}.pack()};
  std::atomic<std::uint64_t> probe_timeout_ms{10000};
  kasync::ShutdownToken shutdown_token;
  std::atomic<std::uint64_t> profile_generation{0};
  std::atomic<std::uint64_t> profile_flow_watermark{0};
  std::atomic<std::uint64_t> pac_generation{0};
  const std::uint64_t core_started_at;

  McpPolicy mcp_policy() const { return McpPolicy::unpack(mcp_policy_bits.load()); }
  void set_mcp_policy(McpPolicy p) { mcp_policy_bits.store(p.pack()); }
};

}  // namespace kelvo
