#pragma once
// A WebSocket upgrade from an HTTP/1.1 client. The exchange forwards it as one: the upstream
// handshake, then the upstream's refusal through the response hook (or a failed connect
// through the upstream-error hook) as an ordinary answer, or its acceptance, after which the
// HTTP/1 server gives its connection up to the exchange, which runs the relay: the 101 to the
// client (with the upstream's fields and subprotocol; no response hook runs) and the messages.
#include <memory>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "intercept/handler.h"
#include "intercept/ws/origin.h"
#include "async/shutdown_token.h"

namespace kelvo::intercept {

struct ServerConn;

// A request that asks for a WebSocket and can be one: GET over HTTP/1.1 whose first
// "connection" lists "upgrade" and whose first "upgrade" is "websocket" (ASCII case ignored),
// with a "sec-websocket-key" and "sec-websocket-version: 13". Other upgrade requests are
// forwarded as plain requests, and the upstream answers them.
bool wants_websocket(const Request& req);

// What the relay takes over once the upstream accepted.
struct AcceptedWebSocket {
  UpstreamWebSocket upstream;
  boost::beast::http::request<boost::beast::http::empty_body> client_request;  // as Beast accepts it
};

// What the forward of an upgrade leaves: the answer of a refusal or a failed connect (after
// its hook), or the upstream's 101 with what the relay takes over.
struct WebSocketForwarded {
  Response response;
  std::shared_ptr<AcceptedWebSocket> accepted = nullptr;  // set when the upstream accepted
};

// The forward of an upgrade request that the request hook returned, and the hook that follows.
awaitable<WebSocketForwarded> websocket_exchange(WebSocketForward& forward, const RequestContext& ctx, Handler& handler,
                                        Request fwd);

// Answers the client 101 and relays until both sides are done (or `shutdown`); the connection
// is closed then. Owns what the relay uses, since it runs as a coroutine of its own.
// What `accepted` holds beyond the upstream stream is let go once both handshakes are done.
awaitable<void> relay_upgraded(async::ShutdownToken shutdown, std::shared_ptr<ServerConn> conn, RequestContext ctx,
                               std::unique_ptr<Handler> handler, std::shared_ptr<AcceptedWebSocket> accepted);

}  // namespace kelvo::intercept
