#include "intercept/exchange/exchange.h"

#include "intercept/forward.h"
#include "intercept/http1/conn.h"
#include "intercept/tunnel/tunnel.h"
#include "intercept/ws/upgrade.h"

namespace kelvo::intercept {

namespace {
awaitable<Exchanged> exchange(ServerState& st, const RequestContext& ctx, Handler& handler, Request req) {
  // Its body, if any, is never read: the request must not leave its tunnel.
  if (!ctx.tunnel_authority.empty() && !pin_to_tunnel(req.uri, ctx))
    co_return Exchanged{.response = plain_response(400, "request target outside the tunnel\n"), .close = true};
  auto outcome = co_await handler.on_request(ctx, std::move(req));
  if (auto* resp = std::get_if<Response>(&outcome)) co_return Exchanged{.response = std::move(*resp)};
  Request fwd = std::get<Request>(std::move(outcome));
  if (wants_websocket(fwd)) {
    WebSocketForwarded upgraded = co_await websocket_exchange(st.websockets, ctx, handler, std::move(fwd));
    co_return Exchanged{.response = std::move(upgraded.response), .websocket = std::move(upgraded.accepted)};
  }
  prepare_forward(fwd);
  auto result = co_await st.client.send(std::move(fwd));
  if (!result) {
    const bool quiet = timed_out(result.error());
    // The client's own body was malformed: that is its error, not the upstream's.
    const bool client_fault = kind_of(result.error()) == ErrorKind::bad_request;
    Response answer = co_await handler.on_upstream_error(ctx, result.error());
    if (client_fault) co_return Exchanged{.response = plain_response(400, "malformed request body\n"), .close = quiet};
    co_return Exchanged{.response = std::move(answer), .close = quiet};
  }
  Response answer = co_await handler.on_response(ctx, std::move(*result));
  co_return Exchanged{.response = std::move(answer)};
}


// The relay counts as the connection in `active`, so that the shutdown waits for it.
void start_relay(ServerState& st, std::shared_ptr<ServerConn> conn, RequestContext ctx,
                 std::unique_ptr<Handler> handler, std::shared_ptr<AcceptedWebSocket> accepted) {
  auto ex = conn->stream->get_executor();
  st.active.fetch_add(1);
  auto relayed = relay_upgraded(st.shutdown, std::move(conn), std::move(ctx), std::move(handler), std::move(accepted));
  spawn_counted(st.shared_from_this(), ex, std::move(relayed), "websocket relay");
}
}  // namespace

awaitable<void> run_exchange(ServerState& st, const RequestContext& ctx, std::unique_ptr<Handler> handler, Request req,
                             ClientSide& side) {
  auto answered = answer_request(side, exchange(st, ctx, *handler, std::move(req)));
  auto accepted = co_await std::move(answered);
  if (!accepted) co_return;
  // The race is over: nothing else waits on the connection now.
  auto conn = side.give_up_connection();
  if (!conn) {
    side.fail();  // the client left: the upstream's socket goes with `accepted`
    co_return;
  }
  start_relay(st, std::move(conn), ctx, std::move(handler), std::move(accepted));
}

}  // namespace kelvo::intercept
