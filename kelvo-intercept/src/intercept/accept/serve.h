#pragma once
// The one place that decides how a client stream is served: by the first bytes it sends (and,
// inside an intercepted tunnel, by ALPN after the TLS handshake) it goes to the HTTP/1 server,
// the HTTP/2 server or the raw relay. The HTTP/1 server starts the tunnel of a CONNECT itself;
// what an intercepted tunnel carries comes back here through the state's `serve_tunnel`.
#include <chrono>
#include <memory>

#include "intercept/handler.h"
#include "intercept/accept/server_state.h"

namespace kelvo::intercept {

struct ServerConn;

// Serves a client stream (a connection accepted on the proxy's listener, or what an intercepted
// tunnel carries) until it ends, until a WebSocket upgrade or a CONNECT on it is accepted (the
// relay or the tunnel has it then). `ctx` holds the client address; `conn_handler` is the
// connection's handler clone; `first_wait` is how long its first bytes may still take to tell
// what it speaks.
awaitable<void> serve_stream(std::shared_ptr<ServerState> st, std::shared_ptr<ServerConn> conn, RequestContext ctx,
                             std::unique_ptr<Handler> conn_handler, std::chrono::milliseconds first_wait);

// What an intercepted tunnel carries, by its first bytes: TLS is accepted with the leaf made
// for the CONNECT and served again, HTTP is served as it is, anything else is relayed to the
// CONNECT target. The proxy's `ServeTunnel`.
awaitable<void> serve_tunnel(std::shared_ptr<ServerState> st, InterceptedTunnel tunnel);

}  // namespace kelvo::intercept
