#include "intercept/ws/relay.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <tuple>

#include <boost/beast/core/flat_buffer.hpp>
#include <spdlog/spdlog.h>
#include <boost/asio/async_result.hpp>

namespace kelvo::intercept {
namespace websocket = boost::beast::websocket;
using namespace async::asio::experimental::awaitable_operators;

namespace {
constexpr auto kCloseTimeout = std::chrono::seconds(10);
// Control frames waiting for the other side; more are seen by the hook but not forwarded
// (a peer that pings faster than the other side reads must not grow the queue).
constexpr std::size_t kMaxQueuedControls = 64;
// A message buffer larger than this is given back when no next message is waiting.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// The buffer a client-role stream masks what it writes in. Beast keeps it between messages and
// sizes it anew at the start of each one, so it follows the message (a power of two, so that
// messages of one size reuse it): an idle connection keeps a small one, a large message goes
// out in few large writes.
constexpr std::size_t kMinMaskBuffer = 512;
constexpr std::size_t kMaxMaskBuffer = 64 * 1024;

std::size_t mask_buffer_for(std::size_t message) {
  return std::bit_ceil(std::clamp(message, kMinMaskBuffer, kMaxMaskBuffer));
}

websocket::close_code close_code_for(const error_code& ec) {
  if (ec == websocket::error::message_too_big) return websocket::close_code::too_big;
  if (ec == websocket::error::bad_frame_payload) return websocket::close_code::bad_payload;
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return websocket::close_code::protocol_error;
  return websocket::close_code::going_away;
}

// One stream's close: at most one close handshake is started on it.
struct Side {
  WsStream& ws;
  bool closing = false;
};

// Starts the close handshake on `side`; true when its close frame came back (Beast reads it
// inside the close, so no read of the relay sees it).
awaitable<bool> close_side(Side& side, websocket::close_reason reason) {
  if (side.closing || !side.ws.is_open()) co_return false;
  side.closing = true;
  auto [ec] = co_await side.ws.async_close(reason, async::as_result);
  if (ec) side.ws.next_layer().stream().close();
  co_return !ec;
}

struct Control {
  WsKind kind;
  websocket::ping_data payload;
};

// One direction: reads messages from `from`, shows them to the hook, writes them to `to`.
class Direction {
 public:
  Direction(Side& from, Side& to, WsDirection dir, Handler& handler, const RequestContext& ctx, asio::any_io_executor ex)
      : from_(from), to_(to), dir_(dir), handler_(handler), ctx_(ctx), wake_(ex, asio::steady_timer::time_point::max()) {
    from_.ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      on_control(kind, std::string_view(payload.data(), payload.size()));
    });
  }
  ~Direction() { from_.ws.control_callback(); }

  awaitable<void> run() { co_await (read_loop() && control_loop()); }

 private:
  void on_control(websocket::frame_type kind, std::string_view payload) {
    WsMessage m;
    m.payload = payload;
    if (kind == websocket::frame_type::close) {
      m.kind = WsKind::close;
      auto code = from_.ws.reason().code;
      if (code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(code);
      show(dir_, m);
      return;  // the close goes on when the read ends
    }
    m.kind = kind == websocket::frame_type::ping ? WsKind::ping : WsKind::pong;
    show(dir_, m);
    if (controls_.size() >= kMaxQueuedControls) return;
    controls_.push_back({m.kind, websocket::ping_data(payload.data(), payload.size())});
    wake_.cancel();
  }

  awaitable<void> read_loop() {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await from_.ws.async_read(buf, async::as_result);
      if (ec) {
        co_await finish(ec);
        co_return;
      }
      WsMessage m;
      m.kind = from_.ws.got_text() ? WsKind::text : WsKind::binary;
      m.payload = std::string_view(static_cast<const char*>(buf.data().data()), buf.size());
      auto [wec, wn] = co_await relay_message(buf, m);
      buf.consume(buf.size());
      // A large buffer is kept while the next message is already arriving, and given back
      // when the sender pauses, so that an idle connection holds none.
      if (buf.capacity() > kKeepBuffer && !from_.ws.next_layer().readable_now()) buf = boost::beast::flat_buffer();
      if (wec) {
        // The other side is gone: this one is told it went away.
        co_await finish(wec, true);
        co_return;
      }
    }
  }

  // Shows the message in `buf` to the hook and writes it to the other side. The hook judges it
  // before any of it leaves, so once the other side holds a message the hook has seen it (with
  // the recording state of that moment); its other work comes once the write has started (Asio
  // sends what it can at once), off the message's way. The three steps run in one go, so
  // nothing else of this connection comes between them.
  awaitable<std::tuple<error_code, std::size_t>> relay_message(const boost::beast::flat_buffer& buf, const WsMessage& m) {
    auto sent = asio::async_initiate<decltype(async::as_result), void(error_code, std::size_t)>(
        [this, &buf, &m](auto done) {
          handler_.on_ws_message(ctx_, dir_, m);
          to_.ws.text(m.kind == WsKind::text);
          to_.ws.write_buffer_bytes(mask_buffer_for(buf.size()));
          to_.ws.async_write(buf.data(), std::move(done));
          handler_.after_ws_message();
        },
        async::as_result);
    auto result = co_await std::move(sent);
    co_return result;
  }

  // A message that is not written here (a control frame, a close): both hook calls at once.
  void show(WsDirection dir, const WsMessage& m) {
    handler_.on_ws_message(ctx_, dir, m);
    handler_.after_ws_message();
  }

  // The read side ended with `ec`; `write_failed`: the other side did.
  awaitable<void> finish(error_code ec, bool write_failed = false) {
    ended_ = true;
    wake_.cancel();
    if (write_failed) {
      co_await close_side(from_, websocket::close_reason(websocket::close_code::going_away));
      co_return;
    }
    websocket::close_reason reason = from_.ws.reason();
    if (ec != websocket::error::closed) {
      if (ec != asio::error::operation_aborted) spdlog::debug("websocket relay: {}", ec.message());
      reason = websocket::close_reason(close_code_for(ec));
    }
    bool answered = co_await close_side(to_, reason);
    if (answered) {
      // The other side's answering close is a message of the other direction.
      const auto& back = to_.ws.reason();
      WsMessage m;
      m.kind = WsKind::close;
      m.payload = std::string_view(back.reason.data(), back.reason.size());
      if (back.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(back.code);
      auto other = dir_ == WsDirection::client_to_server ? WsDirection::server_to_client : WsDirection::client_to_server;
      show(other, m);
    }
  }

  awaitable<void> control_loop() {
    for (;;) {
      while (controls_.empty() && !ended_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await wake_.async_wait(async::as_result);
        (void)ec;
      }
      if (ended_) co_return;
      Control c = controls_.front();
      controls_.pop_front();
      if (!to_.ws.is_open() || to_.closing) continue;
      error_code ec;
      if (c.kind == WsKind::ping) {
        auto [pec] = co_await to_.ws.async_ping(c.payload, async::as_result);
        ec = pec;
      } else {
        auto [pec] = co_await to_.ws.async_pong(c.payload, async::as_result);
        ec = pec;
      }
      if (ec) co_return;
    }
  }

  Side& from_;
  Side& to_;
  WsDirection dir_;
  Handler& handler_;
  const RequestContext& ctx_;
  std::deque<Control> controls_;
  asio::steady_timer wake_;
  bool ended_ = false;
};
}  // namespace

void configure_relayed(WsStream& ws) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = kCloseTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.auto_fragment(false);
  ws.read_message_max(kWsMaxMessage);
  ws.write_buffer_bytes(kMinMaskBuffer);
  ws.next_layer().watch_frames(kWsMaxFrame, [&ws] { ws.read_message_max(1); });
}

awaitable<void> relay_websocket(WsStream& client, WsStream& upstream, Handler& handler, const RequestContext& ctx,
                                const async::ShutdownToken& shutdown) {
  auto ex = co_await asio::this_coro::executor;
  Side c{client};
  Side u{upstream};
  Direction c2s(c, u, WsDirection::client_to_server, handler, ctx, ex);
  Direction s2c(u, c, WsDirection::server_to_client, handler, ctx, ex);
  // On shutdown the connections are cut; the directions then end by themselves.
  auto alive = std::make_shared<bool>(true);
  std::shared_ptr<Stream> ends[] = {client.next_layer().shared_stream(), upstream.next_layer().shared_stream()};
  auto reg = shutdown.on_cancel([ex, alive, a = ends[0], b = ends[1]] {
    asio::post(ex, [alive, a, b] {
      if (!*alive) return;
      a->close();
      b->close();
    });
  });
  co_await (c2s.run() && s2c.run());
  *alive = false;
  client.next_layer().stream().close();
  upstream.next_layer().stream().close();
}

}  // namespace kelvo::intercept
