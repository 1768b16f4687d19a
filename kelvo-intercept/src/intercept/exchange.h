#pragma once
// One request/response exchange, whatever protocol carried it: the request hook, the forward,
// then the response or upstream-error hook. The protocol's server runs it and races it against
// its own "client gone" signal (a closed connection on HTTP/1, a reset stream on HTTP/2);
// cancelling it cancels the hook coroutines and drops the bodies it holds.
#include "intercept/client.h"
#include "intercept/handler.h"

namespace intercept {

struct WebSocketForward;
struct AcceptedWebSocket;

struct Exchanged {
  Response response;  // what the client gets
  // The forward failed on a time-out (an upstream or a request body that went quiet): the
  // protocol's server should not keep the client's connection for more.
  bool timed_out = false;
  // The upstream accepted a WebSocket upgrade: `response` is its 101, and the protocol's server
  // hands the connection to the relay (ws_upgrade.h) instead of writing it.
  std::shared_ptr<AcceptedWebSocket> websocket = nullptr;
};

// `client_fault`, when given, is read after a failed forward: set by the protocol while the
// request body streamed, it says that body was malformed, which answers the client 400 instead
// of the upstream-error hook's answer. With `websockets` (the HTTP/1 server's), a WebSocket upgrade
// request is forwarded as one through it.
awaitable<Exchanged> run_exchange(Client& client, const RequestContext& ctx, Handler& handler, Request req,
                                  const bool* client_fault = nullptr, WebSocketForward* websockets = nullptr);

}  // namespace intercept
