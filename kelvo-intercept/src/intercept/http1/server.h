#pragma once
// The HTTP/1.1 server of one client connection: reads requests one after another, hands each
// to the exchange runner (exchange.h) with the connection as its client side, which writes the
// responses. A CONNECT request ends the loop: its tunnel is started (exchange/connect.h) on the
// connection, with the connection's handler. A WebSocket upgrade the upstream accepted ends it
// too: the exchange runner relays it on the connection given up to it.
#include <memory>

#include "intercept/handler.h"
#include "intercept/accept/server_state.h"

namespace kelvo::intercept {

struct ServerConn;

// Serves `conn` until it closes (then it is closed here), until a CONNECT request arrives (the
// tunnel started for it has the connection and `conn_handler` then), or until a WebSocket
// upgrade is accepted (the relay has the connection). `base` carries the client address and,
// inside an intercepted tunnel, the tunnel's authority.
awaitable<void> serve_http1(std::shared_ptr<ServerState> st, std::shared_ptr<ServerConn> conn, RequestContext base,
                            std::unique_ptr<Handler> conn_handler);

}  // namespace kelvo::intercept
