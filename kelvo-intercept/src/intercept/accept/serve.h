#pragma once
// The one place that decides how a client stream is served: by the first bytes it sends (and,
// inside an intercepted tunnel, by ALPN after the TLS handshake) it goes to the HTTP/1 server,
// the HTTP/2 server or the raw relay. A CONNECT handed back by the HTTP/1 server opens its tunnel
// here, and what the tunnel carries is chosen here again. A stream that speaks HTTP/2 is handed
// back out to the connection's own coroutine, which runs the HTTP/2 session.
#include <chrono>
#include <memory>
#include <variant>

#include "intercept/handler.h"
#include "intercept/accept/server_state.h"
#include "intercept/h2/serve.h"

namespace intercept {

struct ServerConn;

// What a connection goes on with once serve_client is done: nothing (it is over, or a WebSocket
// relay has it), or an HTTP/2 session.
using ServedClient = std::variant<std::monostate, Http2Client>;

// Serves a connection accepted on the proxy's listener until it ends, until a WebSocket
// upgrade on it is accepted (the relay has it then), or until it (or its tunnel) turns out to
// speak HTTP/2, which is returned for the caller to run. `ctx` holds the client address; `conn_handler` is the
// connection's handler clone; `first_wait` is how long its first bytes may still take to tell
// what it speaks.
awaitable<ServedClient> serve_client(std::shared_ptr<ServerState> st, std::shared_ptr<ServerConn> conn, RequestContext ctx,
                                     std::unique_ptr<Handler> conn_handler, std::chrono::milliseconds first_wait);

}  // namespace intercept
