#include "intercept/accept/first_wait.h"

namespace kelvo::intercept {
namespace {
using Clock = std::chrono::steady_clock;

struct FirstWait {
  FirstWait(std::shared_ptr<ServerState> s, tcp::socket so, tcp::endpoint p, FirstByteReady r)
      : st(std::move(s)), sock(std::move(so)), timer(sock.get_executor()), peer(p), ready(r) {}
  std::shared_ptr<ServerState> st;
  tcp::socket sock;
  asio::steady_timer timer;
  tcp::endpoint peer;
  FirstByteReady ready;
  async::ShutdownToken::Registration on_shutdown;
  bool over = false;  // the wait has ended: the socket was handed on or closed
};

void readable(const std::shared_ptr<FirstWait>& w, error_code ec) {
  w->over = true;
  w->on_shutdown = {};
  error_code ignored;
  w->timer.cancel();
  if (ec) {
    // Timed out or shut down before the client said anything.
    w->sock.close(ignored);
    w->st->connection_ended();
    return;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w->timer.expiry() - Clock::now());
  w->ready(std::move(w->st), std::move(w->sock), w->peer, std::max(left, std::chrono::milliseconds(0)));
}
}  // namespace

void wait_first_byte(std::shared_ptr<ServerState> st, tcp::socket sock, tcp::endpoint peer, FirstByteReady ready) {
  auto w = std::make_shared<FirstWait>(std::move(st), std::move(sock), peer, ready);
  // Set up on the socket's own executor, where every later step of the wait runs too.
  asio::post(w->timer.get_executor(), [w] {
    w->timer.expires_after(w->st->cfg.limits.head_timeout);
    w->timer.async_wait([w](error_code ec) {
      if (ec || w->over) return;
      error_code ignored;
      w->sock.cancel(ignored);
    });
    w->sock.async_wait(tcp::socket::wait_read, [w](error_code ec) { readable(w, ec); });
    // The token calls back on the cancelling thread (at once when it is cancelled already).
    std::weak_ptr<FirstWait> weak = w;
    w->on_shutdown = w->st->shutdown.on_cancel([weak] {
      auto w = weak.lock();
      if (!w) return;
      asio::post(w->timer.get_executor(), [w] {
        if (w->over) return;
        error_code ignored;
        w->sock.cancel(ignored);
      });
    });
  });
}

}  // namespace kelvo::intercept
