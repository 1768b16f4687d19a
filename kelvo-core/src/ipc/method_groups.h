#pragma once
// Every group of methods, one file each. method_table.cpp calls each of these once.
#include "ipc/dispatcher.h"

namespace kelvo::ipc {

// hello, status.get, mcp.status, mcp.setPolicy, cache.setDisabled, flow.setPaused,
// flow.clear, core.shutdown (methods_core.cpp)
void add_core_methods(MethodTable& table);

}  // namespace kelvo::ipc
