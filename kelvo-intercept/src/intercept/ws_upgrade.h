#pragma once
// A WebSocket upgrade from an HTTP/1.1 client: the request hook, the upstream handshake, then
// either the upstream's refusal through the response hook (or a failed connect through the
// upstream-error hook) as an ordinary answer, or the 101 to the client (with the subprotocol
// the upstream chose; no response hook runs) and the relay of messages.
#include <memory>

#include "intercept/handler.h"
#include "intercept/http1_read.h"
#include "intercept/server_state.h"

namespace intercept {

// A request that asks for a WebSocket and can be one: GET over HTTP/1.1 whose first
// "connection" lists "upgrade" and whose first "upgrade" is "websocket" (ASCII case ignored),
// with a "sec-websocket-key" and "sec-websocket-version: 13". Other upgrade requests are
// forwarded as plain requests, and the upstream answers them.
bool wants_websocket(const Request& req);

// Serves `req` (a request that `wants_websocket`) read from `conn`, whose connection it takes
// over: once this returns the connection is done.
awaitable<void> serve_websocket_upgrade(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> conn,
                                        const RequestContext& ctx, Handler& handler, Request req);

}  // namespace intercept
