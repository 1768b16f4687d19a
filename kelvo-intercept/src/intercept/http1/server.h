#pragma once
// The HTTP/1.1 server of one client connection: reads requests one after another, hands each
// to the exchange runner (exchange.h) with the connection as its client side, which writes the
// responses. A CONNECT request ends the loop: it is handed back to the caller (serve.h), which
// opens the tunnel. A WebSocket upgrade the upstream accepted ends it too: the exchange runner
// relays it on the connection given up to it.
#include <memory>
#include <optional>

#include "intercept/handler.h"
#include "intercept/accept/server_state.h"

namespace intercept {

struct ServerConn;

// What the HTTP/1 loop hands back: a CONNECT request (the connection is left open for the
// tunnel) with its handler clone. The loop's frames are gone while the tunnel runs.
struct Http1Handoff {
  Request connect;
  std::unique_ptr<Handler> handler;
};

// Serves `conn` until it closes (then nothing is returned and the connection is closed), until
// a CONNECT request arrives (returned), or until a WebSocket upgrade is accepted (nothing is
// returned; the relay has the connection).
// `base` carries the client address and, inside an intercepted tunnel, the tunnel's authority.
awaitable<std::optional<Http1Handoff>> serve_http1(std::shared_ptr<ServerState> st, std::shared_ptr<ServerConn> conn,
                                                   RequestContext base, const Handler& conn_handler);

}  // namespace intercept
