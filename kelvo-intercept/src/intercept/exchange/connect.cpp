#include "intercept/exchange/connect.h"

#include "intercept/http1/conn.h"
#include "intercept/tunnel/relay.h"
#include "intercept/tunnel/tunnel.h"

namespace kelvo::intercept {

namespace {
awaitable<void> run_tunnel(std::shared_ptr<ServerState> st, std::shared_ptr<ServerConn> conn, RequestContext base,
                           std::unique_ptr<Handler> conn_handler, std::unique_ptr<Handler> handler, Request connect) {
  auto opened = open_tunnel(TunnelParts{st->cfg, st->tunnel_connector}, *conn, base, *handler, std::move(connect));
  TunnelStep step = co_await std::move(opened);
  if (step.kind == TunnelStep::Kind::done) co_return;
  if (step.kind == TunnelStep::Kind::relay) {
    co_await relay(*conn->stream, conn->buffer, *step.upstream, st->shutdown);
    co_return;
  }
  // What the tunnel carries is served by a coroutine of its own, so this frame ends now.
  auto& carrier = *conn;
  auto serve = st->serve_tunnel;
  auto served = serve(st, InterceptedTunnel{std::move(conn), std::move(base), std::move(step), std::move(conn_handler),
                                            std::move(handler)});
  continue_in(std::move(st), carrier, std::move(served), "tunnel");
}
}  // namespace

void start_tunnel(ServerState& st, std::shared_ptr<ServerConn> conn, RequestContext base,
                  std::unique_ptr<Handler> conn_handler, std::unique_ptr<Handler> handler, Request connect) {
  auto& carrier = *conn;
  auto tunnel = run_tunnel(st.shared_from_this(), std::move(conn), std::move(base), std::move(conn_handler),
                           std::move(handler), std::move(connect));
  continue_in(st.shared_from_this(), carrier, std::move(tunnel), "tunnel");
}

}  // namespace kelvo::intercept
