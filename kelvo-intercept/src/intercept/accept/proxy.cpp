#include "intercept/proxy.h"

#include <spdlog/spdlog.h>
#include <boost/asio/strand.hpp>

#include "intercept/accept/first_wait.h"
#include "intercept/http1/conn.h"
#include "intercept/own_listener.h"
#include "intercept/accept/serve.h"
#include "intercept/accept/server_state.h"
#include "async/accept_backoff.h"

namespace kelvo::intercept {
using namespace async::asio::experimental::awaitable_operators;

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

// The client has spoken: from now on the connection is one coroutine.
void start_serving(std::shared_ptr<ServerState> st, tcp::socket sock, tcp::endpoint peer,
                   std::chrono::milliseconds first_wait) {
  auto ex = sock.get_executor();
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  RequestContext ctx;
  ctx.client = peer;
  auto conn = std::make_shared<ServerConn>(std::make_shared<TcpStream>(std::move(sock)));
  // Bound to the coroutine, so that the connection can cancel what it awaits (a client gone).
  auto cancel = std::make_shared<asio::cancellation_signal>();
  conn->cancel_coroutine = cancel;
  auto served = serve_stream(st, std::move(conn), std::move(ctx), st->handler->clone(), first_wait);
  spawn_counted(std::move(st), ex, std::move(served), "connection", std::move(cancel));
}

// A strand for one connection. Over an io_context's own executor when `ex` is one: that strand
// fits inside an any_io_executor, so the copies the socket, its timers and coroutines keep
// allocate nothing.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// Accepts without waiting while connections are queued, so a burst is taken in one go rather
// than one trip through the scheduler each.
constexpr int kAcceptBatch = 64;
}  // namespace

Proxy::Proxy(tcp::acceptor listener, std::unique_ptr<Handler> handler, ProxyConfig cfg)
    : listener_(std::move(listener)) {
  auto ex = listener_.get_executor();
  state_ = std::make_shared<State>(with_guard(std::move(cfg), listener_), std::move(handler), ex);
  state_->serve_tunnel = &intercept::serve_tunnel;
}

Proxy::~Proxy() = default;

tcp::endpoint Proxy::local_endpoint() const {
  error_code ec;
  return listener_.local_endpoint(ec);
}


Client Proxy::client() const { return state_->client; }

awaitable<Result<std::monostate>> Proxy::serve(async::ShutdownToken shutdown) {
  auto st = state_;
  st->shutdown = shutdown;
  auto ex = listener_.get_executor();
  async::AcceptBackoff backoff([name = st->cfg.name](const std::string& why) { spdlog::warn("{} accept: {}", name, why); });
  auto next_executor = [&] { return st->cfg.connection_executor ? st->cfg.connection_executor() : connection_strand(ex); };
  auto take = [&](tcp::socket sock, const tcp::endpoint& peer) {
    st->active.fetch_add(1);
    wait_first_byte(st, std::move(sock), peer, start_serving);
  };
  error_code nb;
  listener_.non_blocking(true, nb);  // for the accepts that must not wait
  while (!shutdown.is_cancelled()) {
    tcp::endpoint peer;
    auto r = co_await (listener_.async_accept(next_executor(), peer, async::as_result) || shutdown.cancelled());
    if (r.index() == 1) break;
    auto [ec, sock] = std::get<0>(std::move(r));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      co_await backoff.failed(ec);
      continue;
    }
    take(std::move(sock), peer);
    error_code more;
    for (int i = 1; i < kAcceptBatch && !more && !nb; ++i) {
      tcp::socket next(next_executor());
      listener_.accept(next, peer, more);
      if (!more) take(std::move(next), peer);
    }
    if (more && more != asio::error::would_block && more != asio::error::try_again) co_await backoff.failed(more);
  }
  error_code ec;
  listener_.close(ec);
  while (st->active.load() > 0) co_await st->drained.notified();
  co_return std::monostate{};
}

}  // namespace kelvo::intercept
