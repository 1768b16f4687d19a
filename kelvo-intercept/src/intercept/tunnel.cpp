#include "intercept/tunnel.h"

#include <spdlog/spdlog.h>

#include "intercept/connection.h"
#include "intercept/relay.h"

namespace intercept {
using namespace kasync::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr unsigned char kTlsHandshakeRecord = 0x16;

std::string bare_host(std::string_view host) {
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

awaitable<void> answer_and_close(ServerState& st, Conn& conn, Response resp) {
  co_await write_response(st, conn, resp, "CONNECT", true, true);
  co_await conn.stream->shutdown_send();
  conn.stream->close();
}

// Connects upstream and relays; a failed connect goes through the upstream-error hook.
awaitable<void> relay_to(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> conn, const RequestContext& ctx,
                         Handler& handler, const std::string& host, std::uint16_t port, bool answered) {
  auto sock = co_await st->tunnel_connector.connect_tcp(host, port);
  if (!sock) {
    auto resp = co_await handler.on_upstream_error(ctx, sock.take_error());
    if (!answered) co_await answer_and_close(*st, *conn, std::move(resp));
    conn->stream->close();
    co_return;
  }
  TcpStream upstream(std::move(*sock));
  if (!answered && co_await conn->stream->write(asio::buffer(kEstablished))) co_return;
  co_await relay(*conn->stream, conn->buffer, upstream, st->shutdown);
}

// Waits for the first bytes of the tunnel, up to the head timeout.
awaitable<bool> peek_first(ServerState& st, Conn& conn) {
  if (conn.buffer.size() > 0) co_return true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, st.cfg.limits.head_timeout);
  auto buf = conn.buffer.prepare(kReadChunk);
  auto r = co_await (conn.stream->read_some(buf) || timer.async_wait(kasync::as_result) || st.shutdown.cancelled());
  if (r.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(r);
  conn.buffer.commit(n);
  co_return n > 0;
}
}  // namespace

awaitable<void> run_tunnel(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> conn, const RequestContext& base,
                           Handler& handler, const Handler& conn_handler, Request connect) {
  auto outcome = co_await handler.on_request(base, std::move(connect));
  if (auto* resp = std::get_if<Response>(&outcome)) {
    co_await answer_and_close(*st, *conn, std::move(*resp));
    co_return;
  }
  Request req = std::get<Request>(std::move(outcome));
  auto port = req.uri.port();
  if (!req.uri.has_authority() || req.uri.host().empty() || !port || *port == 0) {
    Response bad;
    bad.status = 400;
    bad.headers.append("content-type", "text/plain; charset=utf-8");
    bad.body = Body::full("CONNECT needs a host:port target\n");
    co_await answer_and_close(*st, *conn, std::move(bad));
    co_return;
  }
  const std::string host = bare_host(req.uri.host());
  const bool intercept = co_await handler.should_intercept(base, req);
  if (!intercept) {
    co_await relay_to(st, conn, base, handler, host, *port, false);
    co_return;
  }

  if (co_await conn->stream->write(asio::buffer(kEstablished))) co_return;
  if (!co_await peek_first(*st, *conn)) {
    conn->stream->close();
    co_return;
  }
  RequestContext inner = base;
  inner.tunnel_authority = req.uri.authority;
  auto first = static_cast<const unsigned char*>(conn->buffer.data().data())[0];
  if (first == kTlsHandshakeRecord) {
    if (!st->cfg.tls_acceptor) {
      co_await relay_to(st, conn, base, handler, host, *port, true);
      co_return;
    }
    auto tls_ctx = co_await st->cfg.tls_acceptor->server_context(req.uri.host());
    if (!tls_ctx) {
      spdlog::warn("no TLS context for {}: {}", req.uri.host(), tls_ctx.error().to_string());
      conn->stream->close();
      co_return;
    }
    auto tls = std::make_shared<TlsStream>(conn->stream, (*tls_ctx)->native_handle());
    auto ec = co_await tls->handshake(TlsStream::Role::server, conn->buffer.data());
    conn->buffer.consume(conn->buffer.size());
    if (ec) {
      spdlog::debug("client TLS handshake for {} failed: {}", req.uri.host(), ec.message());
      co_return;
    }
    auto tls_conn = std::make_shared<Conn>(std::move(tls));
    inner.tunnel_tls = true;
    co_await serve_http1(st, tls_conn, inner, conn_handler.clone());
    co_return;
  }
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  if (!letter) {
    // Neither TLS nor HTTP: pass it on as it is.
    co_await relay_to(st, conn, base, handler, host, *port, true);
    co_return;
  }
  co_await serve_http1(st, conn, inner, conn_handler.clone());
}

}  // namespace intercept
