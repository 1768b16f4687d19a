#pragma once
// The one place that decides how a client stream is served: by the first bytes it sends (and,
// inside an intercepted tunnel, by ALPN after the TLS handshake) it goes to the HTTP/1 server,
// the HTTP/2 server or the raw relay. A CONNECT handed back by the HTTP/1 server opens its tunnel
// here, and what the tunnel carries is chosen here again.
#include <chrono>
#include <memory>

#include "intercept/handler.h"
#include "intercept/http1_read.h"
#include "intercept/server_state.h"

namespace intercept {

// Serves a connection accepted on the proxy's listener until it ends. `ctx` holds the client
// address; `conn_handler` is the connection's handler clone; `first_wait` is how long its first
// bytes may still take to tell what it speaks.
awaitable<void> serve_client(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> conn, RequestContext ctx,
                             std::unique_ptr<Handler> conn_handler, std::chrono::milliseconds first_wait);

}  // namespace intercept
