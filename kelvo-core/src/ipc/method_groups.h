#pragma once
// Every group of methods, one file each, with the part of the state its handlers take.
// method_table.cpp adds each of these once.
#include "ipc/dispatcher.h"

namespace kelvo {
struct TrafficState;
struct ControlState;
}  // namespace kelvo
namespace kelvo::wir_state {
struct Shared;
}

namespace kelvo::ipc {

// hello, status.get, mcp.status, mcp.setPolicy, cache.setDisabled, flow.setPaused,
// flow.clear, core.shutdown (methods_core.cpp)
MethodGroup<ControlState> core_methods();

// flow.list, flow.getDetail (methods_flows.cpp)
MethodGroup<TrafficState> flow_methods();

// profile.update, mapping/decrypt/rewrite/mapLocal/breakpoint.replaceAll (methods_rules.cpp)
MethodGroup<ControlState> rule_methods();

// breakpoint.acquireLease, breakpoint.releaseLease, breakpoint.resume (methods_breakpoint.cpp)
MethodGroup<TrafficState> breakpoint_methods();

// request.send (methods_resend.cpp)
MethodGroup<TrafficState> resend_methods();

// findings.get (methods_findings.cpp)
MethodGroup<ControlState> findings_methods();

// upstream.probe: probes an upstream's TLS certificate so that the front-end can offer its
// fingerprint as a pin (methods_probe.cpp)
MethodGroup<ControlState> probe_methods();

// wir.snapshot, wir.setPolicy, wir.clearConsole, wir.consoleMessages, wir.evaluate
// (methods_wir.cpp)
MethodGroup<wir_state::Shared> wir_methods();

}  // namespace kelvo::ipc
