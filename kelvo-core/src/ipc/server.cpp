#include "ipc/server.h"

#include <boost/asio/strand.hpp>

#include "ipc/connection.h"
#include "async/accept_backoff.h"
#include "log/log.h"

namespace kelvo::ipc {

namespace asio = async::asio;
using namespace async::asio::experimental::awaitable_operators;

std::size_t ServerLife::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool ServerLife::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

void ServerLife::connection_opened() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void ServerLife::connection_closed() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  changed_->notify_one();
}

void ServerLife::accept_loop_ended() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  changed_->notify_one();
}

async::awaitable<bool> ServerLife::wait_stopped(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_ && open_ == 0) co_return true;
    }
    timer.expires_at(deadline);
    auto r = co_await (changed_->notified() || timer.async_wait(async::as_result));
    if (r.index() == 1) co_return false;
  }
}

namespace {

async::awaitable<void> accept_loop(UnixAcceptor acceptor, std::shared_ptr<AppState> state,
                                    std::shared_ptr<ServerLife> life) {
  // Every connection runs on the acceptor's executor, one single-threaded context.
  auto ex = acceptor.get_executor();
  // One wake from the event bus per burst, passed on to the connections from here.
  auto relay = std::make_shared<EventRelay>(state->event_bus);
  asio::co_spawn(ex, EventRelay::serve(relay), asio::detached);
  async::AcceptBackoff backoff([](const std::string& why) { log::get("kelvo_core::ipc")->warn("ipc accept: {}", why); });
  for (;;) {
    auto r = co_await (acceptor.async_accept(async::as_result) || state->shutdown_token.cancelled());
    if (r.index() == 1) break;
    auto [ec, stream] = std::get<0>(std::move(r));
    if (ec) {
      co_await backoff.failed(ec);
      continue;
    }
    // The write half needs a descriptor too; without one the connection is as failed as its
    // accept, and retrying at once would spin.
    UnixSocket write_half(ex);
    if (auto split = split_socket(stream, write_half)) {
      co_await backoff.failed(split);
      continue;
    }
    asio::co_spawn(ex, handle_connection(std::move(stream), std::move(write_half), state, life, relay), asio::detached);
  }
  // The socket file stays; start-up removes it at the next launch.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  life->accept_loop_ended();
}

}  // namespace

std::shared_ptr<ServerLife> spawn_ipc_server(UnixAcceptor acceptor, std::shared_ptr<AppState> state) {
  auto life = std::make_shared<ServerLife>();
  auto ex = asio::make_strand(acceptor.get_executor());
  asio::co_spawn(ex, accept_loop(std::move(acceptor), std::move(state), life), asio::detached);
  return life;
}

}  // namespace kelvo::ipc
