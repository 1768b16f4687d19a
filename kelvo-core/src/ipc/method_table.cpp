#include "ipc/method_groups.h"
#include "ipc/methods_probe.h"

namespace kelvo::ipc {

void MethodTable::add(std::string name, SyncHandler h) { methods_[std::move(name)] = Entry{std::move(h), {}}; }

void MethodTable::add_async(std::string name, AsyncHandler h) {
  methods_[std::move(name)] = Entry{{}, std::move(h)};
}

const MethodTable::Entry* MethodTable::find(std::string_view name) const {
  auto it = methods_.find(std::string(name));
  return it == methods_.end() ? nullptr : &it->second;
}

const MethodTable& method_table() {
  static const MethodTable table = [] {
    MethodTable t;
    // One line per group; a group's file registers its own methods.
    add_core_methods(t);
    add_flow_methods(t);
    add_rule_methods(t);
    add_breakpoint_methods(t);
    add_resend_methods(t);
    add_findings_methods(t);
    add_wir_methods(t);
    add_probe_methods(t);
    return t;
  }();
  return table;
}

}  // namespace kelvo::ipc
