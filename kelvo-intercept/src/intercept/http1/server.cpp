#include "intercept/http1/server.h"

#include <spdlog/spdlog.h>

#include "intercept/exchange/connect.h"
#include "intercept/exchange/exchange.h"
#include "intercept/http1/answer.h"
#include "intercept/http1/read.h"
#include "intercept/http1/write.h"

namespace kelvo::intercept {
using namespace async::asio::experimental::awaitable_operators;

namespace {
// How soon the client-gone watch looks again while bytes of an unread body wait in front of a
// possible close.
constexpr auto kBodyWatchRecheck = std::chrono::milliseconds(200);

// Completes when the client is gone (its side closed or reset) while the request's answer is
// being prepared or written; never completes otherwise (it is cancelled when the exchange ends).
// No byte of a request body is taken; bytes after it stay in the buffer for the next request.
awaitable<void> client_gone(std::shared_ptr<ServerConn> conn) {
  // Once cancelled, the next wait of this coroutine throws, which ends it; until then each
  // wait returns normally.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer parked(ex, asio::steady_timer::time_point::max());
  struct Clear {
    Conn& c;
    ~Clear() { c.on_body_end = nullptr; }
  } clear{*conn};
  if (conn->body_active) {
    // While the body is unread or being read (a request held with the rest of its body, or
    // its body being collected) a close is seen as long as nothing of the body waits in front
    // of it. Bytes that do wait are the body's and only its reader may take them: the watch
    // then looks again a little later, when the reader may have taken them.
    conn->on_body_end = [&parked](bool) { parked.cancel(); };
    asio::steady_timer later(ex);
    for (;;) {
      if (conn->stream->readable_now() && !conn->stream->peer_closed()) {
        later.expires_after(kBodyWatchRecheck);
        auto r = co_await (parked.async_wait(async::as_result) || later.async_wait(async::as_result));
        if (r.index() == 0) break;
        if (std::get<0>(std::get<1>(r)) == asio::error::operation_aborted) co_return;
        continue;
      }
      auto r = co_await (parked.async_wait(async::as_result) || conn->stream->wait_readable());
      if (r.index() == 0) break;
      auto ec = std::get<1>(r);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec || conn->stream->peer_closed()) co_return;
    }
    conn->on_body_end = nullptr;
    if (conn->body_active) co_return;  // cancelled: the exchange has already ended
  }
  if (conn->buffer.size() == 0 && !conn->stream->is_tls()) {
    auto ec = co_await conn->stream->wait_readable();
    if (ec == asio::error::operation_aborted) co_return;
    if (ec || conn->stream->peer_closed()) co_return;
  } else if (conn->buffer.size() == 0) {
    // Nothing else reads now, so read for real: on TLS only a record tells a close_notify from
    // data. Data read here stays in the buffer for the next request; a cancelled read takes none.
    auto [ec, n] = co_await conn->stream->read_some(conn->buffer.prepare(4096));
    conn->buffer.commit(n);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      conn->broken = true;
      co_return;
    }
  }
  // Pipelined bytes: the client is still there; wait to be cancelled.
  parked.expires_at(asio::steady_timer::time_point::max());
  co_await parked.async_wait(async::use_awaitable);
}

// The client-gone watch of a plain socket with nothing of the request left to read, without a
// race of coroutines (this runs for nearly every request): a readiness wait whose handler, when
// the client has gone, cancels what the connection's coroutine awaits, which is the exchange.
// Pipelined bytes end the watch: the client is still there.
class GoneWatch {
 public:
  // Null when the connection needs the full watch (a body still to read, TLS, no signal).
  static std::shared_ptr<GoneWatch> start(const std::shared_ptr<ServerConn>& conn) {
    if (!conn->cancel_coroutine || conn->body_active) return nullptr;
    auto w = std::make_shared<GoneWatch>(conn);
    if (conn->buffer.size() > 0) return w;  // pipelined bytes already read: nothing to watch
    w->ready_ = ReadyWait::begin(*conn->stream, [w](error_code ec) { w->fired(ec); });
    if (!w->ready_) return nullptr;
    return w;
  }
  explicit GoneWatch(std::shared_ptr<ServerConn> conn) : conn_(std::move(conn)) {}

  // The exchange is over: stops the watch; true when the client had gone. With `next` (the
  // connection waits for its next request) a wait still pending is left for that wait.
  bool end(bool next) {
    over_ = true;
    if (ready_ && ready_->pending()) {
      ready_->set_on_end(nullptr);
      if (next) conn_->ready = std::move(ready_);
      else conn_->stream->cancel();  // nothing else waits on the socket now
    }
    return gone_;
  }

 private:
  void fired(error_code ec) {
    if (over_ || ec == asio::error::operation_aborted) return;
    if (!ec && !conn_->stream->peer_closed()) return;
    gone_ = true;
    conn_->cancel_coroutine->emit(asio::cancellation_type::terminal);
  }

  std::shared_ptr<ServerConn> conn_;
  std::shared_ptr<ReadyWait> ready_;
  bool over_ = false;
  bool gone_ = false;
};

}  // namespace

namespace {
// What one exchange leaves the HTTP/1 loop to do: serve the next request, stop, or let go.
struct Served {
  bool next = false;
  bool given_up = false;  // the connection is a relay's or a tunnel's now: neither served nor closed here
};

// What the request's head says about writing its answer.
struct AnswerPlan {
  std::string method;
  bool peer_http11 = true;
  bool client_close = false;
};

// The client's side of one request on an HTTP/1 connection: the exchange and the writing of
// its answer are both watched (the client may leave during either: a long poll, a slow
// download). Cancelled by the watch, the answer ends with nothing written further; a response
// body dropped unfinished records that.
class Http1Side final : public ClientSide {
 public:
  Http1Side(ServerState& st, std::shared_ptr<ServerConn> conn, AnswerPlan plan)
      : st_(st), conn_(std::move(conn)), plan_(std::move(plan)) {}

  bool watch_gone() override {
    watch_ = GoneWatch::start(conn_);
    return watch_ != nullptr;
  }
  awaitable<void> gone() override { return client_gone(conn_); }

  awaitable<void> answer(Exchanged done) override {
    if (done.close) conn_->broken = true;
    const bool close = plan_.client_close || st_.shutdown.is_cancelled() || conn_->broken || conn_->body_active;
    bool reusable = co_await write_response(st_.cfg, *conn_, done.response, plan_.method, plan_.peer_http11, close);
    const bool may_go_on = reusable && !conn_->broken && !conn_->body_active;
    // The client went away although the write ended: the exchange's bodies were dropped.
    if (end_watch(may_go_on)) co_return;
    next = may_go_on;
  }

  void fail() override {
    end_watch(false);
    conn_->broken = true;
  }

  std::shared_ptr<ServerConn> give_up_connection() override {
    if (end_watch(false)) return nullptr;
    given_up = true;
    return conn_;
  }

  bool next = false;      // the connection may carry the next request
  bool given_up = false;  // the connection went to a WebSocket relay

 private:
  // True when the client had gone. With `next` the watch's pending wait is left to the wait
  // for the connection's next request.
  bool end_watch(bool next) {
    auto w = std::move(watch_);
    return w && w->end(next);
  }

  ServerState& st_;
  std::shared_ptr<ServerConn> conn_;
  AnswerPlan plan_;
  std::shared_ptr<GoneWatch> watch_;
};

// One request, from its head (its first byte has arrived) to its response. A frame of its own
// that exists only while the exchange runs: a connection waiting for its next request holds
// none of it.
awaitable<Served> serve_one(ServerState& st, const std::shared_ptr<ServerConn>& conn, const RequestContext& base,
                            std::unique_ptr<Handler>& conn_handler, const RequestHeadOptions& opt) {
  auto head = co_await read_request(conn, opt);
  if (auto* err = std::get_if<HeadError>(&head)) {
    if (err->status) co_await write_head_error(*conn->stream, *err);
    co_return Served{};
  }
  Request& req = std::get<Request>(head);
  conn->response_started = false;
  auto handler = conn_handler->clone();
  if (req.is_connect()) {
    start_tunnel(st, conn, base, std::move(conn_handler), std::move(handler), std::move(req));
    co_return Served{.given_up = true};
  }

  Http1Side side(st, conn, AnswerPlan{req.method, req.version == Version::http_1_1, wants_close(req)});
  auto exchanged = run_exchange(st, base, std::move(handler), std::move(req), side);
  co_await std::move(exchanged);
  co_return Served{.next = side.next, .given_up = side.given_up};
}
}  // namespace

awaitable<void> serve_http1(std::shared_ptr<ServerState> st, std::shared_ptr<ServerConn> conn, RequestContext base,
                            std::unique_ptr<Handler> conn_handler) {
  for (bool first = true;; first = false) {
    if (!first && st->shutdown.is_cancelled()) break;
    RequestHeadOptions opt;
    opt.limits = st->cfg.limits;
    opt.idle_timeout = first ? st->cfg.limits.head_timeout : st->cfg.limits.idle_timeout;
    opt.shutdown = &st->shutdown;
    if (conn->buffer.size() == 0) {
      bool arrived = co_await await_request(*conn, opt);
      if (!arrived) break;
    }
    auto one = serve_one(*st, conn, base, conn_handler, opt);
    Served served = co_await std::move(one);
    if (served.given_up) co_return;
    if (!served.next) break;
  }
  co_await conn->stream->shutdown_send();
  conn->stream->close();
}

}  // namespace kelvo::intercept
