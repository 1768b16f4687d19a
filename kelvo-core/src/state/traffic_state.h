#pragma once
// What the traffic path (the proxy, resend, the recorder) shares with the rest of the service:
// the flow store, the rule tables, the breakpoint coordinator, the switches and limits the
// front-end sets for it, the upstream client and the event sink. It reaches nothing of the Web
// Inspector bridge, so a change there does not touch the proxy.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "breakpoint/breakpoint.h"
#include "flows/flows.h"
#include "async/locked.h"
#include "async/once_cell.h"
#include "state/clock.h"
#include "state/event_sink.h"
#include "state/rule_tables.h"
#include "state/runtime_status.h"

namespace kelvo::intercept {
class Client;
}

namespace kelvo {

inline constexpr std::size_t kMaxFlows = 2000;
inline constexpr std::size_t kBodyCapBytes = 2097152;
inline constexpr std::size_t kStoredBodyBudget = 67108864;

struct TrafficState : RuleTables, EventSink {
  TrafficState();
  TrafficState(const TrafficState&) = delete;

  async::Mutex<flows::FlowStore> flow_store;
  async::RwLock<RuntimeStatus> runtime_status;
  std::atomic<bool> cache_disabled{false};
  std::atomic<bool> recording_paused{false};
  std::atomic<std::uint64_t> breakpoint_timeout_ms{45000};
  std::atomic<std::uint64_t> resend_timeout_ms{60000};
  // How long a resend may read its response body before dropping it.
  std::atomic<std::uint64_t> resend_drain_ms{300000};
  // The proxy's limit on a transfer that makes no progress, both sides; read when it is built.
  std::atomic<std::uint64_t> stall_timeout_ms{300000};
  breakpoint::BreakpointCoordinator breakpoint_coordinator;
  async::OnceCell<std::shared_ptr<intercept::Client>> upstream_client;

  // The runtime status plus "flowCount"; the two locks are never held together.
  nlohmann::json status_snapshot();
};

}  // namespace kelvo
