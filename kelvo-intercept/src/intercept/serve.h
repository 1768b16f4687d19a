#pragma once
// The one place that decides how a client stream is served: by the first bytes it sends (and,
// inside an intercepted tunnel, by ALPN after the TLS handshake) it goes to the HTTP/1 server,
// the HTTP/2 server or the raw relay. A CONNECT handed back by the HTTP/1 server opens its tunnel
// here, and what the tunnel carries is chosen here again. An accepted WebSocket upgrade is handed
// back out to the connection's own coroutine, which runs the relay.
#include <chrono>
#include <memory>
#include <optional>

#include "intercept/handler.h"
#include "intercept/http1_read.h"
#include "intercept/server_state.h"

namespace intercept {

struct AcceptedWebSocket;

// A client whose WebSocket upgrade the upstream accepted, with what its relay needs. Handed back
// so that no frame of the HTTP serving stays alive while the relay runs.
struct UpgradedClient {
  std::shared_ptr<Conn> conn;
  RequestContext ctx;
  std::unique_ptr<Handler> handler;  // the upgrade request's clone
  std::shared_ptr<AcceptedWebSocket> accepted;
};

// Serves a connection accepted on the proxy's listener until it ends, or until a WebSocket
// upgrade on it is accepted (returned: the caller runs the relay). `ctx` holds the client
// address; `conn_handler` is the connection's handler clone; `first_wait` is how long its first
// bytes may still take to tell what it speaks.
awaitable<std::optional<UpgradedClient>> serve_client(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> conn,
                                                      RequestContext ctx, std::unique_ptr<Handler> conn_handler,
                                                      std::chrono::milliseconds first_wait);

}  // namespace intercept
