#pragma once
// The HTTP/1.1 server of one client connection: reads requests one after another, hands each
// to the exchange runner (exchange.h), writes the responses. A CONNECT request, or a WebSocket upgrade the upstream
// accepted, ends the loop: it is handed back to the caller (serve.h), which opens the tunnel or
// runs the relay.
#include <memory>
#include <optional>
#include <variant>

#include "intercept/handler.h"
#include "intercept/accept/server_state.h"

namespace intercept {

struct AcceptedWebSocket;
struct ServerConn;

// What the HTTP/1 loop hands back, with the handler clone of the request it came from: a CONNECT
// request (the connection is left open for the tunnel), or a WebSocket upgrade the upstream
// accepted (the connection is the relay's from now on). Either way the loop's frames are gone
// while the tunnel or the relay runs.
struct Http1Handoff {
  std::variant<Request, std::shared_ptr<AcceptedWebSocket>> next;
  std::unique_ptr<Handler> handler;
};

// Serves `conn` until it closes (then nothing is returned and the connection is closed) or
// until a CONNECT request arrives or a WebSocket upgrade is accepted (returned).
// `base` carries the client address and, inside an intercepted tunnel, the tunnel's authority.
awaitable<std::optional<Http1Handoff>> serve_http1(std::shared_ptr<ServerState> st, std::shared_ptr<ServerConn> conn,
                                                   RequestContext base, const Handler& conn_handler);

}  // namespace intercept
