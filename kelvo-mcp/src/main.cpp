// kelvo-mcp: the MCP server an agent host starts; it reaches kelvo-core over its socket.
#include <csignal>
#include <cstdio>
#include <optional>

#include "kasync/asio.h"
#include "mcp/bridge.h"

int main() {
  // A host that closes its end must show as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<kasync::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  kasync::asio::co_spawn(*io, kelvo_mcp::mcp::run_bridge(), kasync::asio::detached);
  io->run();
  return 0;
}
