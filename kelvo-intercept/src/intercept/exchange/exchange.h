#pragma once
// One request/response exchange, whatever protocol carried it. Each protocol's server (the
// HTTP/1 server, the HTTP/2 server) reads a request off its stream and hands it here: head and
// fields in the `Request`, data and trailers in its body, a reset or a client gone as the
// cancellation of this coroutine. What runs here is the same for every protocol: a request in
// an intercepted tunnel is made the tunnel's (or refused), then the request hook, the forward,
// and the response or upstream-error hook. Cancelling it cancels the hook coroutines and drops
// the bodies it holds.
#include <optional>

#include "intercept/handler.h"
#include "intercept/accept/server_state.h"

namespace intercept {

struct AcceptedWebSocket;

struct Exchanged {
  Response response;  // what the client gets
  // The client's connection should carry no more requests: the forward failed on a time-out (an
  // upstream or a request body that went quiet), or the request named a target outside its
  // tunnel. A protocol that can end just the stream (HTTP/2) answers on the stream alone.
  bool close = false;
  // The upstream accepted a WebSocket upgrade: `response` is its 101, and the protocol's server
  // hands the connection to the relay (ws_upgrade.h) instead of writing it. Only an HTTP/1.1
  // request can ask for one.
  std::shared_ptr<AcceptedWebSocket> websocket = nullptr;
};

// Runs the exchange of `req` on `handler` (the request's own clone). `ctx` is the client's; inside
// an intercepted tunnel it names the tunnel. A CONNECT is not handed here: each protocol answers
// it itself.
awaitable<Exchanged> run_exchange(ServerState& st, const RequestContext& ctx, Handler& handler, Request req);

// run_exchange with its failure caught, for every protocol's server: nothing when it failed,
// and the server ends what carried the request (HTTP/1 closes the connection, HTTP/2 resets the
// stream). A failure is logged, unless the exchange was cancelled because the client left. A
// server races this against the client leaving, and a race waits for a branch to succeed, so a
// failure that escaped would leave the client waiting until it left.
awaitable<std::optional<Exchanged>> exchange_or_fail(ServerState& st, const RequestContext& ctx, Handler& handler,
                                                     Request req);

}  // namespace intercept
