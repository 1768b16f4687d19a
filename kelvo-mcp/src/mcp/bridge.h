#pragma once
// The bridge's main task: one connection attempt to the service, then one request line after
// another from the agent host until its input ends.
#include "async/asio.h"
#include "mcp/core_link.h"

namespace kelvo::mcp {

async::awaitable<void> serve(CoreLink& core, int in_fd, int out_fd);

// Connects once (its outcome is not reported), then serves standard input and output.
async::awaitable<void> run_bridge();

}  // namespace kelvo::mcp
