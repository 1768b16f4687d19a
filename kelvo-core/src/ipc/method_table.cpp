#include "ipc/method_groups.h"
#include "state/app_state.h"

namespace kelvo::ipc {
namespace {

// Adds every method of `group`, each handed its part of the whole state.
template <class Part>
void add_group(MethodTable& table, MethodGroup<Part> group) {
  for (auto& [name, h] : group.sync)
    table.add(name, [h = std::move(h)](AppState& state, Call& call) { return h(state, call); });
  for (auto& [name, h] : group.async)
    table.add_async(name, [h = std::move(h)](std::shared_ptr<AppState> state, Call& call) {
      return h(std::shared_ptr<Part>(std::move(state)), call);
    });
}

}  // namespace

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
    add_group(t, core_methods());
    add_group(t, flow_methods());
    add_group(t, rule_methods());
    add_group(t, breakpoint_methods());
    add_group(t, resend_methods());
    add_group(t, findings_methods());
    add_group(t, wir_methods());
    add_group(t, probe_methods());
    return t;
  }();
  return table;
}

}  // namespace kelvo::ipc
