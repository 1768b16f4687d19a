#include "ipc/connection.h"

#include <unistd.h>

#include <atomic>

#include "ipc/connection_reader.h"
#include "ipc/connection_state.h"
#include "ipc/connection_task.h"
#include "ipc/connection_writer.h"

namespace kelvo::ipc {
namespace {

namespace asio = async::asio;

std::atomic<std::uint64_t> g_next_conn_id{1};

// Releases the breakpoint lease however the connection task ends.
struct LeaseGuard {
  std::shared_ptr<AppState> state;
  std::uint64_t conn_id;
  ~LeaseGuard() { state->breakpoint_coordinator.release(conn_id); }
};

}  // namespace

std::uint64_t take_connection_id() { return g_next_conn_id.fetch_add(1); }

async::error_code split_socket(UnixSocket& stream, UnixSocket& write_half) {
  const int wfd = ::dup(stream.native_handle());
  if (wfd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  write_half.assign(asio::local::stream_protocol(), wfd, ec);
  if (ec) ::close(wfd);
  return ec;
}

async::awaitable<void> handle_connection(UnixSocket stream, UnixSocket write_half, std::shared_ptr<AppState> state,
                                          std::shared_ptr<ServerLife> life, std::shared_ptr<EventRelay> relay) {
  // Every task of one connection runs on the server's single-threaded context: the operators
  // that race a wait against a token cancel the loser from the winner's thread, which must
  // not overlap it, and the connection task writes to the socket between the writer's writes.
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code nb;
  write_half.non_blocking(true, nb);  // the connection task's own writes never wait
  auto c = std::make_shared<Connection>(state, std::move(life), take_connection_id(), std::move(write_half));
  LeaseGuard lease{state, c->id};

  auto event_rx = state->event_bus.subscribe();
  auto console_rx = state->console_bus.subscribe();
  asio::co_spawn(ex, reader_task(c, std::move(stream)), asio::detached);
  asio::co_spawn(ex, writer_task(c), asio::detached);
  asio::co_spawn(ex, ticker(c), asio::detached);

  co_await run_connection_task(c, std::move(event_rx), std::move(console_rx), std::move(relay));
  asio::co_spawn(ex, flush_deadline(c), asio::detached);
}

}  // namespace kelvo::ipc
