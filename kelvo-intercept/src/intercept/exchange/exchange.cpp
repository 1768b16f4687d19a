#include "intercept/exchange/exchange.h"

#include "intercept/forward.h"
#include "intercept/tunnel/tunnel.h"
#include "intercept/ws/upgrade.h"

namespace intercept {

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

}  // namespace

// Not a coroutine itself: it adds no frame to the request's.
awaitable<void> run_exchange(ServerState& st, const RequestContext& ctx, Handler& handler, Request req,
                             ClientSide& side) {
  return answer_request(side, exchange(st, ctx, handler, std::move(req)));
}

}  // namespace intercept
