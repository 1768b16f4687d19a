#pragma once
// The answer to one request written to an HTTP/1 client, for the server and for a CONNECT the
// tunnel answers itself.
#include <string_view>

#include "intercept/message.h"
#include "intercept/proxy_config.h"

namespace kelvo::intercept {

struct ServerConn;

// Writes `resp` to the client of `conn`, with `cfg`'s header case and stall limit, as the answer to a request with `method`; false when
// the connection cannot be used afterwards. Closes with "connection: close" when `close`.
awaitable<bool> write_response(const ProxyConfig& cfg, ServerConn& conn, Response& resp, std::string_view method, bool peer_http11,
                               bool close);

}  // namespace kelvo::intercept
