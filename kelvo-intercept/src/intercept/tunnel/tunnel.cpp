#include "intercept/tunnel/tunnel.h"

#include <spdlog/spdlog.h>

#include "intercept/http1/conn.h"
#include "intercept/http1/answer.h"

namespace kelvo::intercept {

namespace {
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string bare_host(std::string_view host) {
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

awaitable<void> answer_and_close(TunnelParts parts, ServerConn& conn, Response resp) {
  co_await write_response(parts.cfg, conn, resp, "CONNECT", true, true);
  co_await conn.stream->shutdown_send();
  conn.stream->close();
}

// Connects upstream; a failure goes through the upstream-error hook, whose answer is sent
// when the client has not had its 200 yet.
awaitable<std::shared_ptr<Stream>> connect_upstream(TunnelParts parts, ServerConn& conn, const RequestContext& ctx,
                                                    Handler& handler, const std::string& host, std::uint16_t port,
                                                    bool answered) {
  auto sock = co_await parts.connector.connect_tcp(host, port);
  if (!sock) {
    auto resp = co_await handler.on_upstream_error(ctx, sock.error());
    if (!answered) co_await answer_and_close(parts, conn, std::move(resp));
    conn.stream->close();
    co_return nullptr;
  }
  co_return std::make_shared<TcpStream>(std::move(*sock));
}
}  // namespace

bool pin_to_tunnel(Uri& uri, const RequestContext& tunnel) {
  if (uri.has_authority()) {
    // The written port, else its own scheme's: "http://h/" names port 80 whatever the tunnel is.
    const auto own = Uri::parse(tunnel.tunnel_authority);
    if (!own || !iequals(uri.host(), own->host()) || uri.port_or_default() != own->port()) return false;
  }
  uri.scheme = tunnel.tunnel_tls ? "https" : "http";
  // The client named the tunnel's host without the scheme's default port ("Host: name"); what
  // is recorded and sent on must show it the same way.
  const auto own = Uri::parse(tunnel.tunnel_authority);
  if (own && own->port() && own->port() == default_port(uri.scheme))
    uri.authority = std::string(own->host());
  else
    uri.authority = tunnel.tunnel_authority;
  return true;
}

awaitable<TunnelStep> open_tunnel(TunnelParts parts, ServerConn& conn, const RequestContext& base, Handler& handler,
                                  Request connect) {
  auto outcome = co_await handler.on_request(base, std::move(connect));
  if (auto* resp = std::get_if<Response>(&outcome)) {
    co_await answer_and_close(parts, conn, std::move(*resp));
    co_return TunnelStep{};
  }
  Request req = std::get<Request>(std::move(outcome));
  auto port = req.uri.port();
  if (!req.uri.has_authority() || req.uri.host().empty() || !port || *port == 0) {
    co_await answer_and_close(parts, conn, plain_response(400, "CONNECT needs a host:port target\n"));
    co_return TunnelStep{};
  }
  TunnelStep step;
  step.host = bare_host(req.uri.host());
  step.tls_host = std::string(req.uri.host());
  step.port = *port;
  const bool intercept = co_await handler.should_intercept(base, req);
  if (!intercept) {
    step.upstream = co_await connect_upstream(parts, conn, base, handler, step.host, step.port, false);
    if (!step.upstream) co_return TunnelStep{};
    if (co_await conn.stream->write(asio::buffer(kEstablished))) co_return TunnelStep{};
    step.kind = TunnelStep::Kind::relay;
    co_return step;
  }
  // The leaf is made before the tunnel is answered (it is kept for the handshake): a name no
  // leaf can be made for gets a 502 now, not a 200 and then a closed connection.
  if (parts.cfg.tls_acceptor) {
    auto tls_ctx = co_await parts.cfg.tls_acceptor->server_context(step.tls_host);
    if (!tls_ctx) {
      spdlog::warn("no TLS context for {}: {}", step.tls_host, tls_ctx.error().to_string());
      co_await answer_and_close(parts, conn, plain_response(502, "no certificate can be made for this host\n"));
      co_return TunnelStep{};
    }
    step.tls_context = std::move(tls_ctx.value());
  }
  if (co_await conn.stream->write(asio::buffer(kEstablished))) co_return TunnelStep{};
  step.kind = TunnelStep::Kind::intercept;
  step.inner = base;
  step.inner.tunnel_authority = req.uri.authority;
  co_return step;
}

awaitable<std::shared_ptr<Stream>> connect_tunnel_relay(TunnelParts parts, ServerConn& conn, const RequestContext& ctx,
                                                        Handler& handler, const std::string& host,
                                                        std::uint16_t port) {
  co_return co_await connect_upstream(parts, conn, ctx, handler, host, port, true);
}

awaitable<std::shared_ptr<ServerConn>> accept_tunnel_tls(ServerConn& conn, const TunnelStep& step) {
  auto tls = std::make_shared<TlsStream>(conn.stream, step.tls_context->native_handle());
  auto ec = co_await tls->handshake(TlsStream::Role::server, conn.buffer.data());
  conn.buffer.consume(conn.buffer.size());
  if (ec) {
    spdlog::debug("client TLS handshake for {} failed: {}", step.tls_host, ec.message());
    conn.stream->close();
    co_return nullptr;
  }
  co_return std::make_shared<ServerConn>(std::move(tls));
}

}  // namespace kelvo::intercept
