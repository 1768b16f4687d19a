#include "intercept/proxy.h"

#include <spdlog/spdlog.h>

#include "intercept/serve.h"
#include "intercept/own_listener.h"
#include "intercept/server_state.h"
#include "kasync/accept_backoff.h"

namespace intercept {
using namespace kasync::asio::experimental::awaitable_operators;

struct Proxy::State : ServerState {
  using ServerState::ServerState;
};

namespace {
ProxyConfig with_guard(ProxyConfig cfg, const tcp::acceptor& listener) {
  error_code ec;
  auto ep = listener.local_endpoint(ec);
  if (!cfg.client.refuse_target && !ec) cfg.client.refuse_target = own_listener_guard(ep);
  return cfg;
}

awaitable<void> serve_connection(std::shared_ptr<ServerState> st, tcp::socket sock) {
  error_code ec;
  RequestContext ctx;
  ctx.client = sock.remote_endpoint(ec);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(std::make_shared<TcpStream>(std::move(sock)));
  co_await serve_client(st, conn, ctx, st->handler->clone());
}
}  // namespace

Proxy::Proxy(tcp::acceptor listener, std::unique_ptr<Handler> handler, ProxyConfig cfg)
    : listener_(std::move(listener)) {
  auto ex = listener_.get_executor();
  state_ = std::make_shared<State>(with_guard(std::move(cfg), listener_), std::move(handler), ex);
}

Proxy::~Proxy() = default;

tcp::endpoint Proxy::local_endpoint() const {
  error_code ec;
  return listener_.local_endpoint(ec);
}

std::size_t Proxy::active_connections() const { return state_->active.load(); }

Client Proxy::client() const { return state_->client; }

awaitable<Result<std::monostate>> Proxy::serve(kasync::ShutdownToken shutdown) {
  auto st = state_;
  st->shutdown = shutdown;
  auto ex = listener_.get_executor();
  kasync::AcceptBackoff backoff([](const std::string& why) { spdlog::warn("proxy accept: {}", why); });
  while (!shutdown.is_cancelled()) {
    auto conn_ex = st->cfg.connection_executor ? st->cfg.connection_executor() : ex;
    auto r = co_await (listener_.async_accept(asio::make_strand(conn_ex), kasync::as_result) || shutdown.cancelled());
    if (r.index() == 1) break;
    auto [ec, sock] = std::get<0>(std::move(r));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      co_await backoff.failed(ec);
      continue;
    }
    st->active.fetch_add(1);
    auto strand = sock.get_executor();
    asio::co_spawn(strand, serve_connection(st, std::move(sock)), [st](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          spdlog::debug("connection ended with an exception: {}", ex.what());
        }
      }
      st->active.fetch_sub(1);
      st->drained.notify_one();
    });
  }
  error_code ec;
  listener_.close(ec);
  while (st->active.load() > 0) co_await st->drained.notified();
  co_return std::monostate{};
}

}  // namespace intercept
