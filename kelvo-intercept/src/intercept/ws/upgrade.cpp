#include "intercept/ws/upgrade.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <spdlog/spdlog.h>

#include "intercept/field_list.h"
#include "intercept/http1/conn.h"
#include "intercept/ws/relay.h"
#include "intercept/ws/origin.h"

namespace kelvo::intercept {
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {
// The client's upgrade request as Beast's accept reads it.
http::request<http::empty_body> beast_request(const Request& req) {
  http::request<http::empty_body> out;
  out.method_string(req.method);
  out.target(req.uri.to_string());
  out.version(11);
  for (const auto& f : req.headers) out.insert(f.name, f.value);
  if (!req.headers.contains("host")) out.set(http::field::host, req.uri.host_header());
  return out;
}

}  // namespace

namespace {
// Both handshakes, in a frame of their own that is gone once the relay runs: the 101 to the
// client and the upstream's accepted handshake taken over. False (both closed) on failure.
awaitable<bool> take_over(Conn& conn, WsStream& client, WsStream& upstream, std::shared_ptr<AcceptedWebSocket> accepted) {
  UpstreamWebSocket& up = accepted->upstream;
  configure_relayed(client);
  auto rest = conn.buffer.data();
  client.next_layer().push_front(std::string(static_cast<const char*>(rest.data()), rest.size()));
  conn.buffer = {};  // the connection's reader is done: its buffer goes
  // The 101 carries the upstream's own fields (a cookie, its server name) and its subprotocol;
  // the handshake fields are Beast's.
  Headers passed = up.accepted.headers;
  for (auto name : {"sec-websocket-accept", "sec-websocket-extensions", "content-length", "transfer-encoding"})
    passed.remove(name);
  client.set_option(websocket::stream_base::decorator([passed = std::move(passed)](websocket::response_type& res) {
    for (const auto& f : passed) res.insert(f.spelling.empty() ? f.name : f.spelling, f.value);
  }));
  configure_relayed(upstream);
  upstream.next_layer().stand_in_for_handshake(std::move(up.after_head));
  auto [uec] = co_await upstream.async_handshake("upstream", "/",
                                                 async::as_result);
  if (uec) {
    spdlog::debug("websocket upstream take-over failed: {}", uec.message());
    up.stream->close();
    conn.stream->close();
    co_return false;
  }
  auto [aec] = co_await client.async_accept(accepted->client_request, async::as_result);
  if (aec) {
    spdlog::debug("websocket accept failed: {}", aec.message());
    up.stream->close();
    conn.stream->close();
    co_return false;
  }
  client.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  co_return true;
}
}  // namespace

awaitable<void> relay_upgraded(async::ShutdownToken shutdown, std::shared_ptr<ServerConn> conn, RequestContext ctx,
                               std::unique_ptr<Handler> handler, std::shared_ptr<AcceptedWebSocket> accepted) {
  auto ex = co_await asio::this_coro::executor;
  WsStream client(conn->stream, ex);
  WsStream upstream(accepted->upstream.stream, ex);
  auto taken = take_over(*conn, client, upstream, std::move(accepted));
  bool ok = co_await std::move(taken);
  if (!ok) co_return;
  conn.reset();  // the relay reads through its own streams
  co_await relay_websocket(client, upstream, *handler, ctx, shutdown);
}

bool wants_websocket(const Request& req) {
  if (req.method != "GET" || req.version != Version::http_1_1) return false;
  auto conn = req.headers.get("connection");
  auto upgrade = req.headers.get("upgrade");
  if (!conn || !upgrade || !lists_token(*conn, "upgrade") || !iequals(*upgrade, "websocket")) return false;
  auto version = req.headers.get("sec-websocket-version");
  return req.headers.contains("sec-websocket-key") && version && trim_ows(*version) == "13";
}

awaitable<WebSocketForwarded> websocket_exchange(WebSocketForward& forward, const RequestContext& ctx, Handler& handler,
                                        Request fwd) {
  auto client_req = beast_request(fwd);
  auto opened = co_await open_upstream_websocket(forward, std::move(fwd));
  if (!opened) {
    Response failed = co_await handler.on_upstream_error(ctx, opened.error());
    co_return WebSocketForwarded{std::move(failed)};
  }
  if (auto* refused = std::get_if<Response>(&*opened)) {
    Response out = co_await handler.on_response(ctx, std::move(*refused));
    co_return WebSocketForwarded{std::move(out)};
  }
  auto accepted = std::make_shared<AcceptedWebSocket>();
  accepted->upstream = std::get<UpstreamWebSocket>(std::move(*opened));
  accepted->client_request = std::move(client_req);
  WebSocketForwarded out;
  out.response.status = 101;
  out.response.headers = accepted->upstream.accepted.headers;
  out.accepted = std::move(accepted);
  co_return out;
}

}  // namespace kelvo::intercept
