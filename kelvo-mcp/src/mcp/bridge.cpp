#include "mcp/bridge.h"

#include <unistd.h>

#include "mcp/jsonrpc.h"
#include "mcp/line_io.h"
#include "mcp/tool_dispatch.h"

namespace kelvo_mcp::mcp {
kasync::awaitable<void> serve(Upstream& upstream, int in_fd, int out_fd) {
  LineReader reader(in_fd);
  std::string line;
  for (;;) {
    if (reader.next(line) != LineReader::Status::Line) break;
    if (is_blank(line)) continue;

    std::optional<std::string> answer;
    Classified c = classify(line);
    if (auto* tool = std::get_if<ToolRequest>(&c)) {
      answer = co_await tools::dispatch(upstream, tool->method, tool->id, tool->params);
    } else if (auto* respond = std::get_if<Respond>(&c)) {
      answer = std::move(respond->line);
    } else if (auto* reject = std::get_if<Reject>(&c)) {
      answer = std::move(reject->line);
    }
    if (answer && !write_line(out_fd, *answer)) break;
  }
}

kasync::awaitable<void> run_bridge() {
  auto ex = co_await kasync::asio::this_coro::executor;
  Upstream upstream(ex, upstream::socket_path());
  co_await upstream.connect();  // a failure shows at the first tool call
  co_await serve(upstream, STDIN_FILENO, STDOUT_FILENO);
  upstream.close();
}

}  // namespace kelvo_mcp::mcp
