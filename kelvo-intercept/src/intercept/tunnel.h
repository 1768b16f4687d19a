#pragma once
// CONNECT: answer 200, then relay the tunnel untouched or intercept it (TLS through the TLS
// seam, plain HTTP served as HTTP), as the CONNECT decision hook says.
#include <memory>

#include "intercept/handler.h"
#include "intercept/http1_read.h"
#include "intercept/server_state.h"

namespace intercept {

// `connect` is the CONNECT request that the request hook returned. Takes the connection over
// for the tunnel's whole life.
awaitable<void> run_tunnel(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> conn, const RequestContext& base,
                           Handler& handler, const Handler& conn_handler, Request connect);

}  // namespace intercept
