#include "intercept/h2/serve.h"

#include "intercept/exchange/exchange.h"
#include "intercept/h2/server.h"
#include "intercept/http1/conn.h"

namespace kelvo::intercept {

// Not a coroutine itself: the session's own frame is the only one it leaves.
awaitable<void> serve_http2(std::shared_ptr<ServerState> st, Http2Client client) {
  H2ServerOptions opt;
  opt.idle_timeout = st->cfg.limits.idle_timeout;
  opt.max_header_list = st->cfg.limits.max_header_bytes;
  opt.stall_timeout = st->cfg.limits.stall_timeout;
  opt.shutdown = st->shutdown;
  std::shared_ptr<Handler> conn_handler = std::move(client.handler);
  auto respond = [st, ctx = std::move(client.ctx), conn_handler](Request req, ClientSide& side) -> awaitable<void> {
    if (req.is_connect()) {
      co_await answer_now(side, plain_response(501, "CONNECT over HTTP/2 is not supported\n"));
      co_return;
    }
    co_await run_exchange(*st, ctx, conn_handler->clone(), std::move(req), side);
  };
  // The session reads into its own buffer: it is given what was read already, and the
  // connection's buffer goes with the connection when this returns.
  Conn& conn = *client.conn;
  auto d = conn.buffer.data();
  std::string already(static_cast<const char*>(d.data()), d.size());
  return serve_h2(conn.stream, std::move(already), std::move(opt), std::move(respond));
}

}  // namespace kelvo::intercept
