#include "mcp/bridge.h"

#include <unistd.h>

#include "mcp/jsonrpc.h"
#include "mcp/line_io.h"
#include "mcp/tools/tool_dispatch.h"

namespace kelvo::mcp {
async::awaitable<void> serve(CoreLink& core, int in_fd, int out_fd) {
  LineReader reader(in_fd);
  std::string line;
  for (;;) {
    if (reader.next(line) != LineReader::Status::Line) break;
    if (is_blank(line)) continue;

    std::optional<std::string> answer;
    Classified c = classify(line);
    if (auto* tool = std::get_if<ToolRequest>(&c)) {
      answer = co_await tools::dispatch(core, tool->method, tool->id, tool->params);
    } else if (auto* respond = std::get_if<Respond>(&c)) {
      answer = std::move(respond->line);
    } else if (auto* reject = std::get_if<Reject>(&c)) {
      answer = std::move(reject->line);
    }
    if (answer && !write_line(out_fd, *answer)) break;
  }
}

async::awaitable<void> run_bridge() {
  auto ex = co_await async::asio::this_coro::executor;
  CoreLink core(ex, core_link::socket_path());
  co_await core.connect();  // a failure shows at the first tool call
  co_await serve(core, STDIN_FILENO, STDOUT_FILENO);
  core.close();
}

}  // namespace kelvo::mcp
