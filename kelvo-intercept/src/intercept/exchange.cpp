#include "intercept/exchange.h"

#include "intercept/forward.h"
#include "intercept/ws_upgrade.h"

namespace intercept {

awaitable<Exchanged> run_exchange(Client& client, const RequestContext& ctx, Handler& handler, Request req,
                                  const bool* client_fault, WebSocketForward* websockets) {
  auto outcome = co_await handler.on_request(ctx, std::move(req));
  if (auto* resp = std::get_if<Response>(&outcome)) co_return Exchanged{.response = std::move(*resp)};
  Request fwd = std::get<Request>(std::move(outcome));
  if (websockets && wants_websocket(fwd)) {
    Exchanged upgraded = co_await websocket_exchange(*websockets, ctx, handler, std::move(fwd));
    co_return upgraded;
  }
  prepare_forward(fwd);
  auto result = co_await client.send(std::move(fwd));
  if (!result) {
    const bool quiet = timed_out(result.error());
    Response answer = co_await handler.on_upstream_error(ctx, result.take_error());
    // The client's own body was malformed: that is its error, not the upstream's.
    if (client_fault && *client_fault) co_return Exchanged{.response = plain_response(400, "malformed request body\n"), .timed_out = quiet};
    co_return Exchanged{.response = std::move(answer), .timed_out = quiet};
  }
  Response answer = co_await handler.on_response(ctx, std::move(*result));
  co_return Exchanged{.response = std::move(answer)};
}

}  // namespace intercept
