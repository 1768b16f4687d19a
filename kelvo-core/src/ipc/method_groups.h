#pragma once
// Every group of methods, one file each. method_table.cpp calls each of these once.
#include "ipc/dispatcher.h"

namespace kelvo::ipc {

// hello, status.get, mcp.status, mcp.setPolicy, cache.setDisabled, flow.setPaused,
// flow.clear, core.shutdown (methods_core.cpp)
void add_core_methods(MethodTable& table);

// flow.list, flow.getDetail (methods_flows.cpp)
void add_flow_methods(MethodTable& table);

// profile.update, mapping/decrypt/rewrite/mapLocal/breakpoint.replaceAll (methods_rules.cpp)
void add_rule_methods(MethodTable& table);

// breakpoint.acquireLease, breakpoint.releaseLease, breakpoint.resume (methods_breakpoint.cpp)
void add_breakpoint_methods(MethodTable& table);

// request.send (methods_resend.cpp)
void add_resend_methods(MethodTable& table);

// findings.get (methods_findings.cpp)
void add_findings_methods(MethodTable& table);

// wir.snapshot, wir.setPolicy, wir.clearConsole, wir.consoleMessages, wir.evaluate
// (methods_wir.cpp)
void add_wir_methods(MethodTable& table);

}  // namespace kelvo::ipc
