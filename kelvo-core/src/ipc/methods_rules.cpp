// "profile.update" and the five replace-alls. Each table is replaced whole under its write
// lock, after its record has been read in full, so a bad list changes nothing.
#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "ipc/params_rules.h"
#include "state/control_state.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

constexpr const char* kPacPath = "/proxy.pac";
constexpr const char* kProfilePath = "/kelvo.mobileconfig";

Reply profile_update(ControlState& state, Call& call) {
  auto p = read_params<ProfileParams>(call.params);
  if (!p) return bad_params(p.error());
  auto decoded = decode_profile(*p);
  if (!decoded) return bad_params(decoded.error());
  ProfileContent next{std::move(decoded->mobileconfig), std::move(decoded->ca_only_mobileconfig),
                      std::move(p->pac)};
  bool changed = false;
  {
    auto content = state.profile_content.write();
    // The first push always counts; a repeated identical push changes nothing.
    changed = state.profile_generation.load() == 0 || *content != next;
    *content = std::move(next);
    if (changed) {
      state.profile_generation.fetch_add(1);
      std::uint64_t next_id = state.flow_store.lock()->next_id();
      state.profile_flow_watermark.store(next_id - 1);
      std::uint64_t now = now_ms();
      state.runtime_status.write()->profile_pushed_at = now;
    }
  }
  if (changed) state.emit(protocol::notify("status.changed", state.status_snapshot()));
  return Reply::ok({{"pacPath", kPacPath}, {"profilePath", kProfilePath}});
}

Reply count(std::size_t n) { return Reply::ok({{"count", n}}); }

Reply mapping_replace_all(ControlState& state, Call& call) {
  auto p = read_params<ReplaceAllParams>(call.params);
  if (!p) return bad_params(p.error());
  auto r = state.mapping_table.write()->replace_all(p->mappings);
  if (!r) return Reply::fail("bad_mapping", r.error());
  state.mapping_generation.fetch_add(1);
  return count(*r);
}

Reply decrypt_replace_all(ControlState& state, Call& call) {
  auto p = read_params<DecryptReplaceAllParams>(call.params);
  if (!p) return bad_params(p.error());
  return count(state.decrypt_list.write()->replace_all(p->hosts));
}

// The three rule tables: the switch and the rules, replaced together.
template <class Params, class Table>
Reply replace_rules(Call& call, Table& table) {
  auto p = read_params<Params>(call.params);
  if (!p) return bad_params(p.error());
  return count(table.replace_all(p->enabled, std::move(p->rules)));
}

}  // namespace

MethodGroup<ControlState> rule_methods() {
  MethodGroup<ControlState> group;
  group.add("profile.update", profile_update);
  group.add("mapping.replaceAll", mapping_replace_all);
  group.add("decrypt.replaceAll", decrypt_replace_all);
  group.add("rewrite.replaceAll", [](ControlState& state, Call& call) {
    return replace_rules<RewriteReplaceAllParams>(call, state.rewrite_list);
  });
  group.add("mapLocal.replaceAll", [](ControlState& state, Call& call) {
    return replace_rules<MapLocalReplaceAllParams>(call, state.map_local_list);
  });
  group.add("breakpoint.replaceAll", [](ControlState& state, Call& call) {
    return replace_rules<BreakpointReplaceAllParams>(call, state.breakpoint_list);
  });
  return group;
}

}  // namespace kelvo::ipc
