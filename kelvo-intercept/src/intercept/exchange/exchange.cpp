#include "intercept/exchange/exchange.h"

#include "intercept/forward.h"
#include "intercept/http1/conn.h"
#include "intercept/tunnel/tunnel.h"
#include "intercept/ws/upgrade.h"

namespace kelvo::intercept {

namespace {
// Each callee below is called in a statement of its own and awaited in the next: an argument
// moved into it then lives only in its frame, not in this one as well, which keeps this frame
// under the 1 KiB the per-thread frame cache takes (a larger one is a trip through the heap).
// What a callee takes by reference must outlive the await: a temporary would not.
// The rare roads (upgrade, upstream error) are coroutines of their own for the same reason, and
// the request stays in the frame of run_exchange, which awaits this one to its end.

awaitable<Exchanged> upgrade(ServerState& st, const RequestContext& ctx, Handler& handler, Request fwd) {
  WebSocketForwarded upgraded = co_await websocket_exchange(st.websockets, ctx, handler, std::move(fwd));
  co_return Exchanged{.response = std::move(upgraded.response), .websocket = std::move(upgraded.accepted)};
}

awaitable<Exchanged> upstream_failed(const RequestContext& ctx, Handler& handler, Error error) {
  const bool quiet = timed_out(error);
  // The client's own body was malformed: that is its error, not the upstream's.
  const bool client_fault = kind_of(error) == ErrorKind::bad_request;
  Response answer = co_await handler.on_upstream_error(ctx, std::move(error));
  if (client_fault) co_return Exchanged{.response = plain_response(400, "malformed request body\n"), .close = quiet};
  co_return Exchanged{.response = std::move(answer), .close = quiet};
}

awaitable<Exchanged> exchange(ServerState& st, const RequestContext& ctx, Handler& handler, Request& req) {
  // Its body, if any, is never read: the request must not leave its tunnel.
  if (!ctx.tunnel_authority.empty() && !pin_to_tunnel(req.uri, ctx))
    co_return Exchanged{.response = plain_response(400, "request target outside the tunnel\n"), .close = true};
  auto asking = handler.on_request(ctx, std::move(req));
  auto outcome = co_await std::move(asking);
  if (auto* resp = std::get_if<Response>(&outcome)) co_return Exchanged{.response = std::move(*resp)};
  Request& fwd = std::get<Request>(outcome);
  if (wants_websocket(fwd)) {
    auto upgrading = upgrade(st, ctx, handler, std::move(fwd));
    co_return co_await std::move(upgrading);
  }
  prepare_forward(fwd);
  auto sending = st.client.send(std::move(fwd));
  auto result = co_await std::move(sending);
  if (!result) {
    auto failing = upstream_failed(ctx, handler, result.error());
    co_return co_await std::move(failing);
  }
  auto answering = handler.on_response(ctx, std::move(*result));
  Response answer = co_await std::move(answering);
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
  auto answered = answer_request(side, exchange(st, ctx, *handler, req));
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
