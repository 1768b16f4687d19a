#include "ipc/connection_writer.h"

#include <array>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>

namespace kelvo::ipc {
namespace {

namespace asio = async::asio;
using namespace async::asio::experimental::awaitable_operators;
using async::as_result;
using async::awaitable;
using async::ShutdownToken;

// How long a closing connection may take to write what it still owes before it is cut.
constexpr std::chrono::seconds kFlushLimit{5};
// A line at least this long is written from its own buffer rather than copied into the batch.
constexpr std::size_t kOwnBufferLine = 16384;

// Writes one whole line and its newline; false when the write failed or `stop` came first.
awaitable<bool> write_line(UnixSocket& sock, const std::string& line, const ShutdownToken& stop) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(line), asio::buffer("\n", 1)};
  auto r = co_await (asio::async_write(sock, bufs, async::whole_writes, as_result) || stop.cancelled());
  if (r.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(r);
  co_return !ec;
}

// Takes what waits on the control lane, up to a bound, as one text of lines: one write
// carries a burst of replies and events. A batch ends at its first long line, which is left
// out of `out` and returned (null when there is none).
const std::string* take_control_batch(Connection& c, std::vector<OutLine>& batch, std::string& out) {
  std::size_t bytes = 0;
  c.control.pop_some(batch, kWriteBatchLines, [&](const std::vector<OutLine>& taken) {
    if (taken.empty()) return false;
    bytes += taken.back().text.size() + 1;
    return bytes >= kWriteBatchBytes || taken.back().text.size() >= kOwnBufferLine;
  });
  const std::string* own =
      !batch.empty() && batch.back().text.size() >= kOwnBufferLine ? &batch.back().text : nullptr;
  for (const auto& line : batch) {
    if (&line.text == own) break;
    out += line.text;
    out += '\n';
  }
  return own;
}

}  // namespace

awaitable<void> writer_task(std::shared_ptr<Connection> c) {
  UnixSocket& sock = c->out;
  std::vector<OutLine> batch;
  std::string out;
  for (;;) {
    if (c->cut) break;
    // A closing connection still owes every line on its control lane, but no more events.
    const bool closing = c->token.is_cancelled();
    batch.clear();
    out.clear();
    out.swap(c->spill);  // the rest of a line already begun comes first
    const std::string* own = take_control_batch(*c, batch, out);
    if (!out.empty() || own) {
      // Written to completion even if the connection closes meanwhile; only the flush
      // limit may cut it short (it cancels the socket's operations).
      c->writing = true;
      std::array<asio::const_buffer, 3> bufs{asio::buffer(out), asio::const_buffer(), asio::const_buffer()};
      if (own) {
        bufs[1] = asio::buffer(*own);
        bufs[2] = asio::buffer("\n", 1);
      }
      auto [ec, n] = co_await asio::async_write(sock, bufs, async::whole_writes, as_result);
      c->writing = false;
      const bool ok = !ec && !c->cut;
      batch.clear();  // runs what waits for these lines to be written
      if (out.capacity() > 4 * kWriteBatchBytes) std::string().swap(out);  // after a huge line
      if (!ok) {
        c->token.cancel();
        break;
      }
      if (std::exchange(c->room_wanted, false)) c->wake->notify_one();
      continue;
    }
    if (closing || c->control.closed_and_empty() || c->cut) break;  // nothing owed: the client sees the end now
    if (auto line = c->events.try_pop()) {
      c->writing = true;  // the connection task must not write between its bytes
      bool ok = co_await write_line(sock, line->text, c->token);
      c->writing = false;
      if (!ok) {
        c->token.cancel();
        break;
      }
      if (std::exchange(c->room_wanted, false)) c->wake->notify_one();
      continue;
    }
    co_await c->writer_wake->notified();
  }
  boost::system::error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
  sock.close(ignored);
  c->control.close_and_clear();
  c->events.close_and_clear();
  c->writer_done.cancel();
}

awaitable<void> flush_deadline(std::shared_ptr<Connection> c) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFlushLimit);
  auto r = co_await (timer.async_wait(as_result) || c->writer_done.cancelled());
  if (r.index() == 1) co_return;
  c->cut = true;
  c->writer_wake->notify_one();
  boost::system::error_code ignored;
  c->out.cancel(ignored);
}

}  // namespace kelvo::ipc
