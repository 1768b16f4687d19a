// The handshake and the small methods: status, MCP policy, cache and recording switches,
// clearing the flow store, stopping the service.
#include <unistd.h>

#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "ipc/util.h"
#include "state/control_state.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

Reply hello(ControlState& state, Call& call) {
  auto p = read_params<HelloParams>(call.params);
  if (!p) return bad_params(p.error());
  if (p->protocol_version != kProtocolVersion)
    return Reply::fail("version_mismatch", "core speaks v" + std::to_string(kProtocolVersion) + ", shell sent v" +
                                               std::to_string(p->protocol_version));
  ClientKind asked = ClientKind::app;
  if (p->client_kind && *p->client_kind != "app") {
    if (*p->client_kind != "mcp") {
      call.conn.close_after_reply = true;
      return Reply::fail("bad_params", "unknown clientKind: " + *p->client_kind);
    }
    asked = ClientKind::mcp;
  }
  // The first accepted hello decides the kind for the rest of the connection.
  if (call.conn.kind() == ClientKind::unknown) call.conn.set_kind(asked);

  json result = {{"coreVersion", kCoreVersion},
                 {"pid", static_cast<std::int64_t>(::getpid())},
                 {"protocolVersion", kProtocolVersion}};
  if (call.conn.kind() == ClientKind::app) result["status"] = state.status_snapshot();
  if (call.conn.kind() == ClientKind::mcp) result["acceptedClientKind"] = "mcp";
  return Reply::ok(std::move(result));
}

Reply mcp_status(ControlState& state, Call&) {
  std::size_t count = 0;
  std::optional<std::uint64_t> oldest;
  {
    auto store = state.flow_store.lock();
    count = store->len();
    oldest = store->oldest_ts();
  }
  std::optional<std::uint16_t> port;
  std::vector<std::string> hosts;
  {
    auto status = state.runtime_status.read();
    port = addr_port(status->proxy_addr);
    auto decrypt = state.decrypt_list.read();
    hosts = decrypt->hosts();
  }
  return Reply::ok({{"decryptHosts", hosts},
                    {"flowCount", count},
                    {"oldestFlowTs", oldest ? json(*oldest) : json(nullptr)},
                    {"paused", state.recording_paused.load()},
                    {"proxyPort", port ? json(*port) : json(nullptr)}});
}

Reply mcp_set_policy(ControlState& state, Call& call) {
  auto p = read_params<McpSetPolicyParams>(call.params);
  if (!p) return bad_params(p.error());
  state.set_mcp_policy(
      McpPolicy{p->enabled, p->mask_credentials, p->allow_console_read, p->allow_eval});
  return Reply::ok(json::object());
}

Reply cache_set_disabled(ControlState& state, Call& call) {
  auto p = read_params<CacheDisableParams>(call.params);
  if (!p) return bad_params(p.error());
  state.cache_disabled.store(p->disabled);
  return Reply::ok({{"disabled", p->disabled}});
}

Reply flow_set_paused(ControlState& state, Call& call) {
  auto p = read_params<FlowSetPausedParams>(call.params);
  if (!p) return bad_params(p.error());
  bool was_paused = state.recording_paused.exchange(p->paused);
  // The paused time must not count as observed silence for the findings.
  if (was_paused && !p->paused) state.flow_store.lock()->raise_observation_watermark(now_ms());
  return Reply::ok({{"paused", p->paused}});
}

Reply flow_clear(ControlState& state, Call&) {
  state.flow_store.lock()->clear();
  state.emit(protocol::notify("flow.cleared", json::object()));
  return Reply::ok(json::object());
}

Reply core_shutdown(ControlState&, Call& call) {
  // The connection stops the service once this reply is written (or could not be).
  call.conn.shutdown_after_reply = true;
  return Reply::ok(json::object());
}

}  // namespace

MethodGroup<ControlState> core_methods() {
  MethodGroup<ControlState> group;
  group.add("hello", hello);
  group.add("status.get", [](ControlState& state, Call&) { return Reply::ok(state.status_snapshot()); });
  group.add("mcp.status", mcp_status);
  group.add("mcp.setPolicy", mcp_set_policy);
  group.add("cache.setDisabled", cache_set_disabled);
  group.add("flow.setPaused", flow_set_paused);
  group.add("flow.clear", flow_clear);
  group.add("core.shutdown", core_shutdown);
  return group;
}

}  // namespace kelvo::ipc
