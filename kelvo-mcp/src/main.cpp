// kelvo-mcp: the MCP server an agent host starts; it reaches kelvo-core over its socket.
#include <csignal>
#include <cstdio>
#include <optional>

#include "async/asio.h"
#include "mcp/bridge.h"

int main() {
  // A host that closes its end must show as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<kelvo::async::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  kelvo::async::asio::co_spawn(*io, kelvo::mcp::run_bridge(), kelvo::async::asio::detached);
  io->run();
  return 0;
}
