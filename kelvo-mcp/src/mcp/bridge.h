#pragma once
// The bridge's main task: one connection attempt to the service, then one request line after
// another from the agent host until its input ends.
#include "kasync/asio.h"
#include "mcp/upstream.h"

namespace kelvo_mcp::mcp {

kasync::awaitable<void> serve(Upstream& upstream, int in_fd, int out_fd);

// Connects once (its outcome is not reported), then serves standard input and output.
kasync::awaitable<void> run_bridge();

}  // namespace kelvo_mcp::mcp
