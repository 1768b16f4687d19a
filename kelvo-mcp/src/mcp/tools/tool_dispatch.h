#pragma once
// "tools/list" and "tools/call": argument checks, one service request per call, and the
// agent document wrapped as an MCP tool result.
#include <string>
#include <string_view>

#include "async/asio.h"
#include "mcp/json_util.h"
#include "mcp/jsonrpc.h"
#include "mcp/core_link.h"

namespace kelvo::mcp::tools {

// A success text is the indented document; an error text is a help text for the agent.
struct Outcome {
  std::string text;
  bool is_error;
};

std::string tool_result(const mcp::RequestId& id, const Outcome& outcome);

// Always returns exactly one complete response line.
async::awaitable<std::string> dispatch(CoreLink& core, std::string_view method, const mcp::RequestId& id,
                                        const Json& params);

}  // namespace kelvo::mcp::tools
