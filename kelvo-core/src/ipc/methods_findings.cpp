// "findings.get": the capture-path report over a snapshot of the service's state.
#include "findings/generate_report.h"
#include "ipc/method_groups.h"
#include "ipc/util.h"
#include "state/control_state.h"

namespace kelvo::ipc {
namespace {

// The report domains a caller may see: everything for the front-end; for agents the
// capture path, plus page inspection and console reading only as the policy allows.
std::vector<std::uint8_t> domains_for(const Call& call) {
  if (call.kind != ClientKind::mcp) return {0, 1, 2};
  std::vector<std::uint8_t> codes{0};
  if (call.inspection_enabled) codes.push_back(1);
  if (call.policy.allow_console_read) codes.push_back(2);
  return codes;
}

// The locks are taken one after the other, never two at once.
findings::CapturePathInputs gather(ControlState& state) {
  findings::CapturePathInputs in;
  {
    auto status = state.runtime_status.read();
    in.proxy_port = addr_port(status->proxy_addr);
    in.config_port = addr_port(status->config_addr);
    in.profile_pushed_at = status->profile_pushed_at;
    in.pac_fetched_at = status->pac_fetched_at;
    in.ca_downloaded_at = status->ca_downloaded_at;
  }
  {
    auto store = state.flow_store.lock();
    for (auto& o : store->observations()) in.flows.push_back({o.client_addr, o.flow_id, o.ts});
    in.observation_since = store->observation_watermark();
  }
  {
    // Both counters change together under the profile's write lock, so read them under it.
    auto profile = state.profile_content.read();
    in.profile_generation = state.profile_generation.load();
    in.profile_flow_watermark = state.profile_flow_watermark.load();
  }
  in.core_started_at = state.core_started_at;
  in.pac_generation = state.pac_generation.load();
  in.recording_paused = state.recording_paused.load();
  return in;
}

Reply findings_get(ControlState& state, Call& call) {
  auto codes = domains_for(call);
  auto inputs = gather(state);
  return Reply::ok(findings::generate_report(now_ms(), codes, inputs).serialize());
}

}  // namespace

MethodGroup<ControlState> findings_methods() {
  MethodGroup<ControlState> group;
  group.add("findings.get", findings_get);
  return group;
}

}  // namespace kelvo::ipc
