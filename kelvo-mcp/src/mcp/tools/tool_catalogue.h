#pragma once
// The seven tools as the agent host sees them, and the type checks of their arguments.
#include <optional>
#include <string>
#include <string_view>

#include "mcp/json_util.h"

namespace kelvo::mcp::tools {

// The descriptors of "tools/list", in catalogue order.
Json tool_specs();

// Nothing when the arguments pass, else the text of the first fault.
std::optional<std::string> check_args(std::string_view name, const Json& arguments);

}  // namespace kelvo::mcp::tools
