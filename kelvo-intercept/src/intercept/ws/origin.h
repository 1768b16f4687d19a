#pragma once
// Opening the upstream side of a WebSocket: TCP for "http"/"ws", TLS for "https"/"wss" (the
// WebSocket TLS context: no ALPN, the client's verifier), the upgrade request written by the
// framework's own HTTP/1 writer and the answer read by its reader, so that a refusal comes
// back as an ordinary response with its body still streaming.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ssl/context.hpp>

#include "intercept/connector.h"
#include "intercept/error.h"
#include "intercept/message.h"

namespace kelvo::intercept {

// The TLS context of upstream WebSocket connections: as the client's, without ALPN (a
// WebSocket is never spoken over h2 here).
std::shared_ptr<asio::ssl::context> make_websocket_tls_context();

// How upgrade requests go upstream: a connector of their own (the WebSocket TLS context) under
// the settings of the framework's client (verifier, time limits, refused targets, header case).
struct WebSocketForward {
  explicit WebSocketForward(const ClientConfig& c) : cfg(c), connector(c, make_websocket_tls_context()) {}
  const ClientConfig& cfg;
  Connector connector;
};

// The upstream accepted: its 101 (hop-by-hop fields removed) and the stream, with the bytes
// that were read past the 101.
struct UpstreamWebSocket {
  Response accepted;
  std::shared_ptr<Stream> stream;
  std::string after_head;
  std::optional<std::string> subprotocol;
};

// A refusal (any status but 101, body streaming from the connection) or the accepted socket.
using UpstreamUpgrade = std::variant<Response, UpstreamWebSocket>;

// Sends `req` (a WebSocket upgrade request: the client's key, version and protocol offer go
// as they are; extension offers and other hop-by-hop fields are dropped) to the origin of its
// URI. Errors: the connector's chains; "invalid upstream response" ← why, for a 101 that
// does not complete the handshake (wrong accept value, an extension or a protocol not offered).
awaitable<Result<UpstreamUpgrade>> open_upstream_websocket(WebSocketForward& fwd, Request req);

}  // namespace kelvo::intercept
