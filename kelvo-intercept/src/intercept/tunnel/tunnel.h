#pragma once
// CONNECT: runs the request hook and the CONNECT decision, answers 200 and says how the tunnel
// goes on (relayed untouched, or intercepted: what it carries served again by the accept side's
// protocol choice, reached through the proxy's state). Calls no server.
#include <cstdint>
#include <memory>
#include <string>

#include "intercept/connector.h"
#include "intercept/handler.h"
#include "intercept/proxy_config.h"

namespace kelvo::intercept {

struct ServerConn;

// What a tunnel uses of its proxy: the configuration (the TLS acceptor, how answers are
// written) and the connector of relayed tunnels.
struct TunnelParts {
  const ProxyConfig& cfg;
  Connector& connector;
};

struct TunnelStep {
  enum class Kind {
    done,       // answered and closed (refused, bad target, failed connect)
    relay,      // relay `upstream`; the client's buffered bytes go first
    intercept,  // the 200 was sent: serve what the client sends next with `inner`
  } kind = Kind::done;
  std::shared_ptr<Stream> upstream;
  RequestContext inner;
  std::string host;      // the CONNECT host without brackets, and its port
  std::string tls_host;  // the CONNECT host as written (IPv6 literals in brackets)
  std::uint16_t port = 0;
  // intercept with a TLS acceptor: the context for `tls_host`, made before the 200 was sent.
  std::shared_ptr<asio::ssl::context> tls_context;
};

// An intercepted tunnel once its 200 is sent: what serving what it carries needs.
struct InterceptedTunnel {
  std::shared_ptr<ServerConn> conn;
  RequestContext base;  // the CONNECT's own context
  TunnelStep step;
  std::unique_ptr<Handler> conn_handler;     // the connection's clone: the tunnel's requests clone it
  std::unique_ptr<Handler> connect_handler;  // the CONNECT's clone: it answers a failed relay connect
};

// `connect` is a CONNECT request read from `conn`; `handler` is that request's clone.
awaitable<TunnelStep> open_tunnel(TunnelParts parts, ServerConn& conn, const RequestContext& base, Handler& handler,
                                  Request connect);

// After the 200 of an intercepted tunnel: connects to `host`:`port` for a relay. A failure goes
// through the upstream-error hook (its answer cannot be sent any more) and closes the client.
awaitable<std::shared_ptr<Stream>> connect_tunnel_relay(TunnelParts parts, ServerConn& conn, const RequestContext& ctx,
                                                        Handler& handler, const std::string& host, std::uint16_t port);

// A request read inside an intercepted tunnel is made to name the tunnel's origin: its scheme
// and the CONNECT authority (without the scheme's default port, as the client names it in its
// Host), whatever the request line wrote. False, leaving `uri` alone, when
// the request line named another host or port: such a request must not leave its tunnel.
bool pin_to_tunnel(Uri& uri, const RequestContext& tunnel);

// Terminates the client's TLS in an intercepted tunnel with the context `step` holds (the
// handshake's first bytes are in `conn.buffer`). Null when the handshake failed.
awaitable<std::shared_ptr<ServerConn>> accept_tunnel_tls(ServerConn& conn, const TunnelStep& step);

}  // namespace kelvo::intercept
