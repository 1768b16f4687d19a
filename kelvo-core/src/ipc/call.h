#pragma once
// One call of one method, and a group of methods. A group's handlers are handed the part of
// the service's state the group uses beside the call, so a group sees only that part.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/connection_context.h"
#include "ipc/reply.h"
#include "async/asio.h"
#include "state/runtime_status.h"

namespace kelvo::ipc {

// The policy, kind and inspection switch are those in force when the request arrived.
struct Call {
  std::uint64_t id;
  const std::string& method;
  const nlohmann::json& params;  // null when the request had none
  ConnectionContext& conn;
  McpPolicy policy;
  ClientKind kind;
  bool mask;  // kind mcp and the policy masks credentials
  bool inspection_enabled;
};

// The methods of one group over the part `Part` of the state. A method that waits owns its
// part for as long as it runs.
template <class Part>
struct MethodGroup {
  using Sync = std::function<Reply(Part&, Call&)>;
  using Async = std::function<async::awaitable<Reply>(std::shared_ptr<Part>, Call&)>;

  void add(std::string name, Sync h) { sync.emplace_back(std::move(name), std::move(h)); }
  void add_async(std::string name, Async h) { async.emplace_back(std::move(name), std::move(h)); }

  std::vector<std::pair<std::string, Sync>> sync;
  std::vector<std::pair<std::string, Async>> async;
};

}  // namespace kelvo::ipc
