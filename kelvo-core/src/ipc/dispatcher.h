#pragma once
// The one place where a request becomes work: client-kind gates, then the method table.
//
// Methods live in groups, one file each (methods_core.cpp, methods_flows.cpp, ...). A group
// is a function `MethodGroup<Part> <group>_methods()` declared in ipc/method_groups.h, whose
// handlers take the part of the state the group uses (`TrafficState`, `ControlState`,
// `wir_state::Shared`); method_table.cpp adds each group once, handing it its part of the whole
// state. A method is added as
//
//   group.add("cache.setDisabled", [](ControlState& state, Call& call) -> Reply {
//     auto p = read_params<CacheDisableParams>(call.params);
//     if (!p) return bad_params(p.error());
//     state.cache_disabled.store(p->disabled);
//     return Reply::ok({{"disabled", p->disabled}});
//   });
//
// or, for the few methods that wait, with `add_async` and a coroutine that takes its part by
// shared_ptr and returns kelvo::async::awaitable<Reply>. Methods absent from the table answer
// "unknown_method".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ipc/call.h"
#include "ipc/connection_context.h"
#include "ipc/reply.h"
#include "async/asio.h"
#include "protocol/protocol.h"

namespace kelvo {
struct AppState;
}

namespace kelvo::ipc {

inline constexpr std::uint64_t kProtocolVersion = 1;
inline constexpr const char* kCoreVersion = "0.1.0";

class MethodTable {
 public:
  using SyncHandler = std::function<Reply(AppState&, Call&)>;
  using AsyncHandler = std::function<async::awaitable<Reply>(std::shared_ptr<AppState>, Call&)>;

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
async::awaitable<Reply> handle(std::shared_ptr<AppState> state, const protocol::RpcRequest& request,
                                ConnectionContext& conn);

// The reply line to request `id`.
std::string reply_line(std::uint64_t id, Reply reply);

// The gate decision alone: an error when a client of this kind may not call `method` now.
std::optional<RpcError> check_gates(std::string_view method, ClientKind kind, const McpPolicy& policy,
                                    bool inspection_enabled);

}  // namespace kelvo::ipc
