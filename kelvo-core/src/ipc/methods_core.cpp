// The handshake and the small methods: status, MCP policy, cache and recording switches,
// clearing the flow store, stopping the service.
#include <unistd.h>

#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "ipc/util.h"

namespace kelvo::ipc {
namespace {

using nlohmann::json;

Reply hello(Call& call) {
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
  if (call.conn.kind() == ClientKind::app) result["status"] = status_value(call.state);
  if (call.conn.kind() == ClientKind::mcp) result["acceptedClientKind"] = "mcp";
  return Reply::ok(std::move(result));
}

Reply mcp_status(Call& call) {
  std::size_t count = 0;
  std::optional<std::uint64_t> oldest;
  {
    auto store = call.state.flow_store.lock();
    count = store->len();
    oldest = store->oldest_ts();
  }
  std::optional<std::uint16_t> port;
  std::vector<std::string> hosts;
  {
    auto status = call.state.runtime_status.read();
    port = addr_port(status->proxy_addr);
    auto decrypt = call.state.decrypt_list.read();
    hosts = decrypt->hosts();
  }
  return Reply::ok({{"decryptHosts", hosts},
                    {"flowCount", count},
                    {"oldestFlowTs", oldest ? json(*oldest) : json(nullptr)},
                    {"paused", call.state.recording_paused.load()},
                    {"proxyPort", port ? json(*port) : json(nullptr)}});
}

Reply mcp_set_policy(Call& call) {
  auto p = read_params<McpSetPolicyParams>(call.params);
  if (!p) return bad_params(p.error());
  call.state.set_mcp_policy(McpPolicy{p->enabled, p->mask_credentials, p->allow_console_read,
                                      p->allow_eval});
  return Reply::ok(json::object());
}

Reply cache_set_disabled(Call& call) {
  auto p = read_params<CacheDisableParams>(call.params);
  if (!p) return bad_params(p.error());
  call.state.cache_disabled.store(p->disabled);
  return Reply::ok({{"disabled", p->disabled}});
}

Reply flow_set_paused(Call& call) {
  auto p = read_params<FlowSetPausedParams>(call.params);
  if (!p) return bad_params(p.error());
  bool was_paused = call.state.recording_paused.exchange(p->paused);
  // The paused time must not count as observed silence for the findings.
  if (was_paused && !p->paused) call.state.flow_store.lock()->raise_observation_watermark(now_ms());
  return Reply::ok({{"paused", p->paused}});
}

Reply flow_clear(Call& call) {
  call.state.flow_store.lock()->clear();
  call.state.emit(protocol::notify("flow.cleared", json::object()));
  return Reply::ok(json::object());
}

Reply core_shutdown(Call& call) {
  // The connection stops the service once this reply is written (or could not be).
  call.conn.shutdown_after_reply = true;
  return Reply::ok(json::object());
}

}  // namespace

void add_core_methods(MethodTable& table) {
  table.add("hello", hello);
  table.add("status.get", [](Call& call) { return Reply::ok(status_value(call.state)); });
  table.add("mcp.status", mcp_status);
  table.add("mcp.setPolicy", mcp_set_policy);
  table.add("cache.setDisabled", cache_set_disabled);
  table.add("flow.setPaused", flow_set_paused);
  table.add("flow.clear", flow_clear);
  table.add("core.shutdown", core_shutdown);
}

}  // namespace kelvo::ipc
