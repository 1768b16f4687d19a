#pragma once
// A CONNECT read by the HTTP/1 server: its tunnel runs from here as a coroutine of its own,
// counted among the proxy's connections (a stop waits for it), so that the server's loop ends
// and none of its frames stays alive while the tunnel runs. The request hook, the decision and
// the 200 are the tunnel's (tunnel.h); an untouched tunnel is relayed here; what an intercepted
// one carries goes back to the proxy's protocol choice through the state's `serve_tunnel`.
#include <memory>

#include "intercept/accept/server_state.h"
#include "intercept/handler.h"

namespace kelvo::intercept {

struct ServerConn;

// `connect` was read from `conn`, nothing else reads from it now; `handler` is the CONNECT's
// clone and `conn_handler` the connection's, both the tunnel's from now on. `base` is the
// connection's context (inside an intercepted tunnel, that tunnel's).
void start_tunnel(ServerState& st, std::shared_ptr<ServerConn> conn, RequestContext base,
                  std::unique_ptr<Handler> conn_handler, std::unique_ptr<Handler> handler, Request connect);

}  // namespace kelvo::intercept
