#include "ipc/connection_reader.h"

#include <string>
#include <vector>

#include "ipc/line_framer.h"

namespace kelvo::ipc {
namespace {

namespace asio = async::asio;
using namespace async::asio::experimental::awaitable_operators;
using async::as_result;

// Queues one request line; false when the connection must close.
bool enqueue_request(Connection& c, std::string line) {
  const std::uint64_t n = line.size();
  std::uint64_t before = c.queued_bytes.fetch_add(n);
  if (before > kRequestQueueBytes - n) {
    c.queued_bytes.fetch_sub(n);
    connection_logger()->warn("ipc request queue byte budget exceeded, closing connection");
    return false;
  }
  switch (c.requests.try_push(std::move(line))) {
    case Push::ok: return true;
    case Push::full:
      c.queued_bytes.fetch_sub(n);
      connection_logger()->warn("ipc request queue full, closing connection");
      return false;
    case Push::closed: c.queued_bytes.fetch_sub(n); return false;
  }
  return false;
}

// Hands framed lines on; false when reading must stop.
bool drain_framer(Connection& c, LineFramer& framer, bool at_end) {
  for (;;) {
    auto item = at_end ? framer.finish() : framer.next();
    if (!item) return true;
    if (item->has_error()) {
      connection_logger()->warn("ipc read error, closing connection: {}", item->error());
      return false;
    }
    if (!enqueue_request(c, std::move(**item))) return false;
  }
}

}  // namespace

async::awaitable<void> reader_task(std::shared_ptr<Connection> c, UnixSocket sock) {
  LineFramer framer;
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await (sock.async_read_some(asio::buffer(buf), as_result) || c->token.cancelled());
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    if (ec == asio::error::eof) {
      drain_framer(*c, framer, true);
      break;
    }
    if (ec) {
      connection_logger()->warn("ipc read error, closing connection: {}", ec.message());
      break;
    }
    framer.feed(std::string_view(buf.data(), n));
    if (!drain_framer(*c, framer, false)) break;
  }
  c->token.cancel();
  c->state->breakpoint_coordinator.release(c->id);
  c->requests.close();  // no more requests come
}

}  // namespace kelvo::ipc
