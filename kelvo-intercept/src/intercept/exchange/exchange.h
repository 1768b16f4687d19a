#pragma once
// One request/response exchange, whatever protocol carried it. Each protocol's server (the
// HTTP/1 server, the HTTP/2 server) reads a request off its stream and hands it here: head and
// fields in the `Request`, data and trailers in its body, a reset or a client gone as the
// cancellation of this coroutine. What runs here is the same for every protocol: a request in
// an intercepted tunnel is made the tunnel's (or refused), then the request hook, the forward,
// and the response or upstream-error hook. Cancelling it cancels the hook coroutines and drops
// the bodies it holds.
#include "intercept/accept/server_state.h"
#include "intercept/exchange/client_side.h"
#include "intercept/handler.h"

namespace kelvo::intercept {

// Runs the exchange of `req` on `handler` (the request's own clone) and gives its answer to `side`,
// the client's side of the request (client_side.h: the race against the client leaving and the
// failure are decided there). `ctx` is the client's; inside an intercepted tunnel it names the
// tunnel. A CONNECT is not handed here: the HTTP/1 server starts its tunnel (connect.h), the
// HTTP/2 server answers it 501. The watch starts when this is called. A WebSocket upgrade the
// upstream accepted is relayed from here, on the connection the side gives up, as a coroutine of
// its own: no frame of the HTTP serving stays alive while it runs.
awaitable<void> run_exchange(ServerState& st, const RequestContext& ctx, std::unique_ptr<Handler> handler, Request req,
                             ClientSide& side);

}  // namespace kelvo::intercept
