#pragma once
// The client's side of one request, as the protocol that carried it serves it: the HTTP/1
// server's connection, or one stream of the HTTP/2 server. Each protocol implements it; the
// exchange runs against it, so that the race of a request against its client leaving, and what
// a request that got no answer leaves behind, are decided here once for both.
#include <memory>

#include "intercept/message.h"

namespace kelvo::intercept {

struct AcceptedWebSocket;
struct ServerConn;

struct Exchanged {
  Response response;  // what the client gets
  // The client's connection should carry no more requests: the forward failed on a time-out (an
  // upstream or a request body that went quiet), or the request named a target outside its
  // tunnel. A protocol that can end just the stream (HTTP/2) answers on the stream alone.
  bool close = false;
  // The upstream accepted a WebSocket upgrade: `response` is its 101, which the relay sends
  // (ws/upgrade.h); nothing is answered through the client side. Only an HTTP/1.1 request can
  // ask for one.
  std::shared_ptr<AcceptedWebSocket> websocket = nullptr;
};

class ClientSide {
 public:
  virtual ~ClientSide() = default;

  // Called as the request's work starts. True when this side has a watch of its own that, when
  // the client goes, cancels what the coroutine serving the request awaits (no coroutine races
  // the work then); false when gone() is to be raced against the work instead.
  virtual bool watch_gone() = 0;
  // Completes when the client has gone; never otherwise (it is cancelled once the work ends).
  virtual awaitable<void> gone() = 0;
  // Gives the client `done`, written whole (a failure throws); ends the watch.
  virtual awaitable<void> answer(Exchanged done) = 0;
  // The request got no whole answer (its work failed, or the client went): ends what carried it
  // (HTTP/1 closes the connection, HTTP/2 resets the stream) and the watch. May come twice.
  virtual void fail() = 0;
  // After the work, when the upstream accepted a WebSocket upgrade: the client's connection,
  // given up to the relay (the watch ended, nothing more is served on it). Null when the client
  // has gone, or when the protocol carries no upgrade (HTTP/2).
  virtual std::shared_ptr<ServerConn> give_up_connection() { return nullptr; }
};

// Runs `work` and gives its answer to `side`, both against the client leaving, which cancels
// them. A failure of either is caught here (logged, unless the client's leaving caused it) and
// ends in side.fail(): a race waits for a branch to succeed, so a failure that escaped would leave
// the client waiting until it left. The watch starts when this is called. An accepted upgrade is
// not answered: it is returned, once the race is over, for the caller to relay.
awaitable<std::shared_ptr<AcceptedWebSocket>> answer_request(ClientSide& side, awaitable<Exchanged> work);

// An answer given without an exchange (a request refused before any hook runs), the same way.
awaitable<void> answer_now(ClientSide& side, Response resp);

}  // namespace kelvo::intercept
