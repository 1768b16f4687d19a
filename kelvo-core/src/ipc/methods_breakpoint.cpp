// The breakpoint lease and the answers to held flows. A resume is taken from any connection
// that may call it, not only from the lease holder.
#include "breakpoint/breakpoint.h"
#include "ipc/method_groups.h"
#include "ipc/params_rules.h"
#include "state/traffic_state.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

Reply acquire_lease(TrafficState& state, Call& call) {
  state.breakpoint_coordinator.acquire(call.conn.conn_id, call.conn.direct_tx);
  return Reply::ok(json::object());
}

Reply release_lease(TrafficState& state, Call& call) {
  state.breakpoint_coordinator.release(call.conn.conn_id);
  return Reply::ok(json::object());
}

Reply resume(TrafficState& state, Call& call) {
  auto p = read_params<BreakpointResumeParams>(call.params);
  if (!p) return bad_params(p.error());
  breakpoint::ResumeAction action;
  if (p->action == "continue") {
    action = breakpoint::ResumeAction::resume(std::move(p->edited));
  } else if (p->action == "abort") {
    action = breakpoint::ResumeAction::abort();
  } else {
    return bad_params("unknown action: " + p->action);
  }
  const std::uint64_t token = p->token;
  if (!state.breakpoint_coordinator.resume(token, std::move(action))) {
    return Reply::fail("unknown_token", "token " + std::to_string(token));
  }
  return Reply::ok(json::object());
}

}  // namespace

MethodGroup<TrafficState> breakpoint_methods() {
  MethodGroup<TrafficState> group;
  group.add("breakpoint.acquireLease", acquire_lease);
  group.add("breakpoint.releaseLease", release_lease);
  group.add("breakpoint.resume", resume);
  return group;
}

}  // namespace kelvo::ipc
