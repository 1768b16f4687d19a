#pragma once
// The one record every task of the service shares, by shared_ptr: the socket's part
// (control_state.h: the traffic path's part, traffic_state.h, plus the profiles and the
// front-end's switches), the Web Inspector bridge's part (wir_state/shared.h) and the stop
// signal. A subsystem is handed the part it uses.
// Each table has its own lock; locks are taken briefly and never across a wait. Where two are
// held at once the order is (the same list as kelvo-core/README.md's):
//   profile_content before runtime_status and before flow_store;
//   runtime_status before decrypt_list; mapping_table before decrypt_list;
//   policy_lock before the Web Inspector registry;
//   the breakpoint coordinator's lock before a connection's direct queue.
#include <memory>

#include "async/shutdown_token.h"
#include "state/control_state.h"
#include "wir_state/shared.h"

namespace kelvo {

struct AppState : ControlState, wir_state::Shared {
  static std::shared_ptr<AppState> create();
  AppState() = default;
  AppState(const AppState&) = delete;

  async::ShutdownToken shutdown_token;
};

}  // namespace kelvo
