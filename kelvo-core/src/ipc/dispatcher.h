#pragma once
// The one place where a request becomes work: client-kind gates, then the method table.
//
// Methods live in groups, one file each (methods_core.cpp, methods_flows.cpp, ...). A group
// is a function `void add_<group>_methods(MethodTable&)` declared in ipc/method_groups.h and
// called once from method_table.cpp. A method is added as
//
//   table.add("cache.setDisabled", [](Call& call) -> Reply {
//     auto p = read_params<CacheDisableParams>(call.params);
//     if (!p) return bad_params(p.error);
//     call.state.cache_disabled.store(p.value->disabled);
//     return Reply::ok({{"disabled", p.value->disabled}});
//   });
//
// or, for the few methods that wait, with `add_async` and a coroutine returning
// kasync::awaitable<Reply>. Methods absent from the table answer "unknown_method".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ipc/connection_context.h"
#include "ipc/reply.h"
#include "kasync/asio.h"
#include "protocol/protocol.h"
#include "state/app_state.h"

namespace kelvo::ipc {

inline constexpr std::uint64_t kProtocolVersion = 1;
inline constexpr const char* kCoreVersion = "0.1.0";

// One call of one method. The policy and kind are those in force when the request arrived.
struct Call {
  AppState& state;
  std::shared_ptr<AppState> state_ptr;  // for work that outlives the call
  std::uint64_t id;
  const std::string& method;
  const nlohmann::json& params;  // null when the request had none
  ConnectionContext& conn;
  McpPolicy policy;
  ClientKind kind;
  bool mask;  // kind mcp and the policy masks credentials
};

using SyncHandler = std::function<Reply(Call&)>;
using AsyncHandler = std::function<kasync::awaitable<Reply>(Call&)>;

class MethodTable {
 public:
  void add(std::string name, SyncHandler h);
  void add_async(std::string name, AsyncHandler h);

  struct Entry {
    SyncHandler sync;
    AsyncHandler async;
  };
  const Entry* find(std::string_view name) const;

 private:
  std::unordered_map<std::string, Entry> methods_;
};

// The table of every method group, built on first use.
const MethodTable& method_table();

// Gates, then the method. Waits only in the methods that wait.
kasync::awaitable<Reply> handle(std::shared_ptr<AppState> state, const protocol::RpcRequest& request,
                                ConnectionContext& conn);

// The reply line to request `id`.
std::string reply_line(std::uint64_t id, Reply reply);

// The gate decision alone: an error when a client of this kind may not call `method` now.
std::optional<RpcError> check_gates(const AppState& state, std::string_view method, ClientKind kind,
                                    const McpPolicy& policy);

}  // namespace kelvo::ipc
