// "profile.update" and the five replace-alls. Each table is replaced whole under its write
// lock, after its record has been read in full, so a bad list changes nothing.
#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "ipc/params_rules.h"
#include "ipc/util.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

constexpr const char* kPacPath = "/proxy.pac";
constexpr const char* kProfilePath = "/kelvo.mobileconfig";

Reply profile_update(Call& call) {
  auto p = read_params<ProfileParams>(call.params);
  if (!p) return bad_params(p.error());
  auto decoded = decode_profile(*p);
  if (!decoded) return bad_params(decoded.error());
  ProfileContent next{std::move(decoded->mobileconfig), std::move(decoded->ca_only_mobileconfig),
                      std::move(p->pac)};
  bool changed = false;
  {
    auto content = call.state.profile_content.write();
    // The first push always counts; a repeated identical push changes nothing.
    changed = call.state.profile_generation.load() == 0 || *content != next;
    *content = std::move(next);
    if (changed) {
      call.state.profile_generation.fetch_add(1);
      std::uint64_t next_id = call.state.flow_store.lock()->next_id();
      call.state.profile_flow_watermark.store(next_id - 1);
      std::uint64_t now = now_ms();
      call.state.runtime_status.write()->profile_pushed_at = now;
    }
  }
  if (changed) call.state.emit(protocol::notify("status.changed", status_value(call.state)));
  return Reply::ok({{"pacPath", kPacPath}, {"profilePath", kProfilePath}});
}

Reply count(std::size_t n) { return Reply::ok({{"count", n}}); }

Reply mapping_replace_all(Call& call) {
  auto p = read_params<ReplaceAllParams>(call.params);
  if (!p) return bad_params(p.error());
  auto r = call.state.mapping_table.write()->replace_all(p->mappings);
  if (!r.count) return Reply::fail("bad_mapping", r.error);
  call.state.mapping_generation.fetch_add(1);
  return count(*r.count);
}

Reply decrypt_replace_all(Call& call) {
  auto p = read_params<DecryptReplaceAllParams>(call.params);
  if (!p) return bad_params(p.error());
  return count(call.state.decrypt_list.write()->replace_all(p->hosts));
}

// The three rule tables: the switch and the rules, replaced together.
template <class Params, class Table>
Reply replace_rules(Call& call, Table& table) {
  auto p = read_params<Params>(call.params);
  if (!p) return bad_params(p.error());
  return count(table.replace_all(p->enabled, std::move(p->rules)));
}

}  // namespace

void add_rule_methods(MethodTable& table) {
  table.add("profile.update", profile_update);
  table.add("mapping.replaceAll", mapping_replace_all);
  table.add("decrypt.replaceAll", decrypt_replace_all);
  table.add("rewrite.replaceAll", [](Call& call) {
    return replace_rules<RewriteReplaceAllParams>(call, call.state.rewrite_list);
  });
  table.add("mapLocal.replaceAll", [](Call& call) {
    return replace_rules<MapLocalReplaceAllParams>(call, call.state.map_local_list);
  });
  table.add("breakpoint.replaceAll", [](Call& call) {
    return replace_rules<BreakpointReplaceAllParams>(call, call.state.breakpoint_list);
  });
}

}  // namespace kelvo::ipc
