#pragma once
// One handler per tool: the service request it sends and the document it builds from the reply.
#include <functional>
#include <string_view>

#include "mcp/json_util.h"

namespace kelvo::mcp::tools {

struct ToolHandler {
  const char* service_method;
  std::function<Json(const Json& args)> params;                       // null sends none
  std::function<Json(const Json& args, const Json& reply)> document;  // reply read by key only
};

// The handler of a tool by its exact name, or nullptr.
const ToolHandler* find_tool(std::string_view name);

}  // namespace kelvo::mcp::tools
