#include "ipc/dispatcher.h"

#include <array>
#include <exception>

#include "log/log.h"
#include "state/app_state.h"

namespace kelvo::ipc {
namespace {

constexpr std::array<std::string_view, 8> kMcpAllowed = {
    "hello",        "flow.list",    "flow.getDetail", "findings.get",
    "mcp.status",   "wir.snapshot", "wir.evaluate",   "wir.consoleMessages",
};

bool mcp_allowed(std::string_view method) {
  for (auto m : kMcpAllowed)
    if (m == method) return true;
  return false;
}

}  // namespace

std::optional<RpcError> check_gates(std::string_view method, ClientKind kind, const McpPolicy& policy,
                                    bool inspection_enabled) {
  // Only agents are gated; app and not-yet-introduced connections reach every method.
  if (kind != ClientKind::mcp) return std::nullopt;
  if (!mcp_allowed(method)) return RpcError{"forbidden", "method not allowed for MCP: " + std::string(method)};
  if (method != "hello" && !policy.enabled) return RpcError{"MCP_DISABLED", "MCP access is disabled"};
  if (method.starts_with("wir.")) {
    if (!inspection_enabled) return RpcError{"inspection_disabled", "page inspection is disabled"};
    if (!policy.allow_console_read)
      return RpcError{"CONSOLE_READ_DISABLED", "console access for AI agents is disabled"};
    if (method == "wir.evaluate" && !policy.allow_eval)
      return RpcError{"EVAL_DISABLED", "JS evaluation for AI agents is disabled"};
  }
  return std::nullopt;
}

std::string reply_line(std::uint64_t id, Reply reply) {
  if (reply.result) return protocol::ok(id, *reply.result);
  if (reply.result_text) return protocol::ok_text(id, std::move(*reply.result_text));
  return protocol::err(id, reply.error.code, reply.error.message);
}

async::awaitable<Reply> handle(std::shared_ptr<AppState> state, const protocol::RpcRequest& request,
                                ConnectionContext& conn) {
  const McpPolicy policy = state->mcp_policy();
  const ClientKind kind = conn.kind();
  const bool mask = kind == ClientKind::mcp && policy.mask_credentials;
  const bool inspection_enabled = state->inspection_enabled.load();

  if (auto denied = check_gates(request.method, kind, policy, inspection_enabled)) co_return Reply{std::nullopt, *denied};

  const auto* entry = method_table().find(request.method);
  if (!entry) co_return Reply::fail("unknown_method", request.method);

  Call call{request.id, request.method, request.params, conn, policy, kind, mask, inspection_enabled};
  // A fault inside one method must not take the connection down with it.
  std::string fault;
  try {
    if (entry->sync) co_return entry->sync(*state, call);
    co_return co_await entry->async(state, call);
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;  // the task is being torn down
    fault = e.what();
  } catch (const std::exception& e) {
    fault = e.what();
  }
  log::get("kelvo_core::ipc")->warn("ipc method {} failed: {}", request.method, fault);
  co_return Reply::fail("internal_error", fault);
}

}  // namespace kelvo::ipc
