#include "intercept/ws/origin.h"

#include <openssl/ssl.h>

#include "intercept/client.h"
#include "intercept/field_list.h"
#include "intercept/http1/read.h"
#include "intercept/http1/write.h"
#include "intercept/ws/stream_io.h"

namespace kelvo::intercept {
namespace {
bool offered(const Headers& h, std::string_view protocol) {
  for (auto v : h.get_all("sec-websocket-protocol")) {
    if (any_list_element(v, [&](std::string_view e) { return e == protocol; })) return true;
  }
  return false;
}

Error bad_handshake(std::string why) { return Error("invalid upstream response").caused_by(Error(std::move(why))); }
}  // namespace

std::shared_ptr<asio::ssl::context> make_websocket_tls_context() {
  auto ctx = make_client_tls_context(nullptr);
  SSL_CTX_set_alpn_protos(ctx->native_handle(), nullptr, 0);
  return ctx;
}

awaitable<Result<UpstreamUpgrade>> open_upstream_websocket(WebSocketForward& fwd, Request req) {
  const auto& scheme = req.uri.scheme;
  const bool tls = iequals(scheme, "https") || iequals(scheme, "wss");
  if (!tls && !iequals(scheme, "http") && !iequals(scheme, "ws"))
    co_return Error("unsupported scheme \"" + scheme + "\" in " + req.uri.to_string());
  if (!req.uri.has_authority() || req.uri.host().empty())
    co_return Error("request URI has no authority to forward to: " + req.uri.to_string());
  Origin origin;
  origin.tls = tls;
  std::string_view host = req.uri.host();
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  origin.host = std::string(host);
  auto port = req.uri.port();
  if (!port) port = static_cast<std::uint16_t>(tls ? 443 : 80);
  if (*port == 0) co_return Error("invalid port in " + req.uri.to_string());
  origin.port = *port;

  const std::string key(req.headers.get("sec-websocket-key").value_or(""));
  Headers& h = req.headers;
  remove_hop_by_hop(h);
  h.remove("sec-websocket-extensions");  // every message passes as sent, so none is negotiated
  h.remove("host");
  h.remove("content-length");
  h.remove("transfer-encoding");
  h.fields().insert(h.fields().begin(), HeaderField{"host", {}, req.uri.host_header()});
  h.append("connection", "Upgrade");
  h.append("upgrade", "websocket");

  auto stream = co_await fwd.connector.connect(origin);
  if (!stream) co_return stream.error();
  auto conn = std::make_shared<Conn>(std::move(*stream));
  const std::string head = request_head(req, req.uri.path_and_query, fwd.cfg.header_case);
  if (auto ec = co_await conn->stream->write(asio::buffer(head))) {
    conn->stream->close();
    co_return Error("error sending request").caused_by(Error(std::error_code(ec)));
  }
  auto answer = co_await read_response(conn, "GET", fwd.cfg.limits, true);
  if (!answer) {
    conn->stream->close();
    co_return answer.error();
  }
  Response resp = std::move(answer->response);
  if (resp.status != 101) {
    remove_hop_by_hop(resp.headers);
    co_return UpstreamUpgrade(std::move(resp));
  }

  auto fail = [&](std::string why) {
    conn->stream->close();
    return bad_handshake(std::move(why));
  };
  auto upgrade = resp.headers.get("upgrade");
  if (!upgrade || !iequals(trim_ows(*upgrade), "websocket")) co_return fail("101 without \"upgrade: websocket\"");
  auto accept = resp.headers.get("sec-websocket-accept");
  if (!accept || trim_ows(*accept) != websocket_accept_for(key)) co_return fail("wrong Sec-WebSocket-Accept");
  if (resp.headers.contains("sec-websocket-extensions")) co_return fail("an extension was accepted that was not offered");
  UpstreamWebSocket ws;
  if (auto p = resp.headers.get("sec-websocket-protocol")) {
    if (!offered(req.headers, trim_ows(*p))) co_return fail("a subprotocol was accepted that was not offered");
    ws.subprotocol = std::string(trim_ows(*p));
  }
  remove_hop_by_hop(resp.headers);
  auto data = conn->buffer.data();
  ws.after_head.assign(static_cast<const char*>(data.data()), data.size());
  ws.accepted = std::move(resp);
  ws.stream = conn->stream;
  co_return UpstreamUpgrade(std::move(ws));
}

}  // namespace kelvo::intercept
