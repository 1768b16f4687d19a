#pragma once
// The one record every task of the service shares, by shared_ptr. Each table has its own lock;
// locks are taken briefly and never across a wait. Where two are held at once the order is:
//   profile_content before runtime_status and before flow_store;
//   runtime_status before decrypt_list; mapping_table before decrypt_list;
//   policy_lock before the wir_shared registry; the proxy's WebSocket flow map before flow_store.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "breakpoint/breakpoint.h"
#include "flows/flows.h"
#include "inspector/wir_shared.h"
#include "kasync/broadcast.h"
#include "kasync/locked.h"
#include "kasync/notifier.h"
#include "kasync/once_cell.h"
#include "kasync/shutdown_token.h"
#include "rules/breakpoint_rules.h"
#include "rules/decrypt.h"
#include "rules/maplocal.h"
#include "rules/mappings.h"
#include "rules/rewrite.h"
#include "state/rule_table.h"
#include "state/runtime_status.h"

namespace intercept {
class Client;
}

namespace kelvo {

inline constexpr std::size_t kMaxFlows = 2000;
inline constexpr std::size_t kBodyCapBytes = 2097152;
inline constexpr std::size_t kStoredBodyBudget = 67108864;
inline constexpr std::size_t kEventBusCapacity = 4096;
inline constexpr std::size_t kConsoleBusCapacity = 64;

// Milliseconds since the Unix epoch (0 if the clock reads before it).
std::uint64_t now_ms();

struct AppState {
  static std::shared_ptr<AppState> create();
  AppState();
  AppState(const AppState&) = delete;

  kasync::Mutex<FlowStore> flow_store;
  kasync::RwLock<MappingTable> mapping_table;
  kasync::RwLock<DecryptList> decrypt_list;
  RuleTable<RewriteList> rewrite_list;
  RuleTable<MapLocalList> map_local_list;
  kasync::RwLock<ProfileContent> profile_content;
  kasync::RwLock<RuntimeStatus> runtime_status;
  std::atomic<bool> cache_disabled{false};
  std::atomic<bool> recording_paused{false};
  std::atomic<std::uint8_t> mcp_policy_bits{McpPolicy{}.pack()};
  std::atomic<std::uint64_t> breakpoint_timeout_ms{45000};
  std::atomic<std::uint64_t> probe_timeout_ms{10000};
  std::atomic<std::uint64_t> resend_timeout_ms{60000};
  // How long a resend may read its response body before dropping it.
  std::atomic<std::uint64_t> resend_drain_ms{300000};
  std::atomic<std::uint64_t> eval_timeout_ms{10000};
  // The proxy's limit on a transfer that makes no progress, both sides; read when it is built.
  std::atomic<std::uint64_t> stall_timeout_ms{300000};
  BreakpointCoordinator breakpoint_coordinator;
  RuleTable<BreakpointList> breakpoint_list;
  kasync::OnceCell<std::shared_ptr<intercept::Client>> upstream_client;
  // Bumped by every mapping change (pins, "insecure"): pooled upstream connections verified
  // before it are closed instead of reused.
  std::atomic<std::uint64_t> mapping_generation{0};
  kasync::Broadcast<std::string> event_bus{kEventBusCapacity};
  std::atomic<bool> inspection_enabled{false};
  std::atomic<std::uint64_t> inspection_generation{0};
  std::mutex policy_lock;
  WirShared wir_shared;
  kasync::Broadcast<std::string> console_bus{kConsoleBusCapacity};
  kasync::Notifier inspection_changed;
  kasync::ShutdownToken shutdown_token;
  std::atomic<std::uint64_t> profile_generation{0};
  std::atomic<std::uint64_t> profile_flow_watermark{0};
  std::atomic<std::uint64_t> pac_generation{0};
  const std::uint64_t core_started_at;

  // Puts a finished line on the event bus; dropped silently when no one listens.
  void emit(std::string line) { event_bus.send(std::move(line)); }

  McpPolicy mcp_policy() const { return McpPolicy::unpack(mcp_policy_bits.load()); }
  void set_mcp_policy(McpPolicy p) { mcp_policy_bits.store(p.pack()); }

  // The runtime status plus "flowCount"; the two locks are never held together.
  nlohmann::json status_snapshot();
};

}  // namespace kelvo
