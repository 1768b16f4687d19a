#include "intercept/accept/server_state.h"

#include <spdlog/spdlog.h>

#include "intercept/http1/conn.h"

namespace kelvo::intercept {

void CountedEnd::operator()(std::exception_ptr e) const {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::debug("{} ended with an exception: {}", what, ex.what());
    }
  }
  st->connection_ended();
}

void spawn_counted(std::shared_ptr<ServerState> st, const asio::any_io_executor& ex, awaitable<void> work,
                   const char* what, std::shared_ptr<asio::cancellation_signal> cancel) {
  CountedEnd end{std::move(st), what};
  if (!cancel) {
    asio::co_spawn(ex, std::move(work), std::move(end));
    return;
  }
  // The handler keeps the signal until the coroutine's end: its slot holds the coroutine's
  // cancellation state.
  auto slot = cancel->slot();
  asio::co_spawn(ex, std::move(work),
                 asio::bind_cancellation_slot(slot, [end = std::move(end), cancel](std::exception_ptr e) { end(std::move(e)); }));
}

void continue_in(std::shared_ptr<ServerState> st, ServerConn& conn, awaitable<void> work, const char* what) {
  auto ex = conn.stream->get_executor();
  std::shared_ptr<asio::cancellation_signal> cancel;
  if (conn.cancel_coroutine) conn.cancel_coroutine = cancel = std::make_shared<asio::cancellation_signal>();
  st->active.fetch_add(1);
  spawn_counted(std::move(st), ex, std::move(work), what, std::move(cancel));
}

}  // namespace kelvo::intercept
