#include "ipc/connection.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include "ipc/conn_ctx.h"
#include "ipc/dispatcher.h"
#include "ipc/line_framer.h"
#include "ipc/line_queue.h"
#include "kasync/broadcast.h"
#include "kasync/notifier.h"
#include "kasync/shutdown_token.h"
#include "logging/log.h"
#include "protocol/protocol.h"

namespace kelvo::ipc {
namespace {

namespace asio = kasync::asio;
using namespace kasync::asio::experimental::awaitable_operators;
using kasync::as_result;
using kasync::awaitable;
using kasync::Notifier;
using kasync::ShutdownToken;

std::atomic<std::uint64_t> g_next_conn_id{1};

auto logger() { return log::get("kelvo_core::ipc"); }

// Cancels the shutdown token when dropped: after its line was written, or when the line
// could not be.
struct ShutdownTrigger {
  explicit ShutdownTrigger(ShutdownToken t) : token(std::move(t)) {}
  ShutdownTrigger(const ShutdownTrigger&) = delete;
  ~ShutdownTrigger() { token.cancel(); }
  ShutdownToken token;
};

struct OutLine {
  std::string text;
  std::shared_ptr<ShutdownTrigger> after_write;
};

struct Conn {
  Conn(std::shared_ptr<AppState> s, std::shared_ptr<ServerLife> l, std::uint64_t conn_id, UnixSocket write_half)
      : state(std::move(s)), life(std::move(l)), id(conn_id), out(std::move(write_half)) {
    if (life) life->connection_opened();
    // Everything the connection task and the writer wait on wakes them when it changes.
    token_reg = token.on_cancel([w = wake, ww = writer_wake] {
      w->notify_one();
      ww->notify_one();
    });
    shutdown_reg = state->shutdown_token.on_cancel([t = token] { t.cancel(); });
  }
  ~Conn() {
    if (life) life->connection_closed();
  }

  std::shared_ptr<AppState> state;
  std::shared_ptr<ServerLife> life;
  std::uint64_t id;
  ShutdownToken token;         // the connection's own: anyone who closes it cancels this
  ShutdownToken writer_done;   // the writer has ended
  // The write half: the writer's, and the connection task's for writes that cannot wait.
  UnixSocket out;
  // The unwritten end of a line written straight from the connection task; it goes out
  // before anything on the control lane.
  std::string spill;
  bool cut = false;  // a write outlived the flush limit and was abandoned
  std::shared_ptr<Notifier> wake = std::make_shared<Notifier>();
  std::shared_ptr<Notifier> writer_wake = std::make_shared<Notifier>();

  LineQueue<std::string> requests{kRequestQueueLines, wake};
  std::atomic<std::uint64_t> queued_bytes{0};
  std::shared_ptr<LineQueue<std::string>> direct =
      std::make_shared<LineQueue<std::string>>(LineQueue<std::string>::kUnbounded, wake);
  LineQueue<OutLine> control{kControlLaneLines, writer_wake};
  LineQueue<OutLine> events{kEventLaneLines, writer_wake};
  std::atomic<bool> tick{false};
  // Set by the connection task while it holds back requests or events until the writer
  // has finished a write.
  bool room_wanted = false;
  bool writing = false;  // the writer is in a write that has not finished

  // Nothing waits to be written before a line handed over now.
  bool writer_idle() const { return !writing && spill.empty() && control.size() == 0; }

  ShutdownToken::Registration token_reg;
  ShutdownToken::Registration shutdown_reg;
};

// Releases the breakpoint lease however the connection task ends.
struct LeaseGuard {
  std::shared_ptr<AppState> state;
  std::uint64_t conn_id;
  ~LeaseGuard() { state->breakpoint_coordinator.release(conn_id); }
};

// ---- reader ----

// Queues one request line; false when the connection must close.
bool enqueue_request(Conn& c, std::string line) {
  const std::uint64_t n = line.size();
  std::uint64_t before = c.queued_bytes.fetch_add(n);
  if (before > kRequestQueueBytes - n) {
    c.queued_bytes.fetch_sub(n);
    logger()->warn("ipc request queue byte budget exceeded, closing connection");
    return false;
  }
  switch (c.requests.try_push(std::move(line))) {
    case Push::ok: return true;
    case Push::full:
      c.queued_bytes.fetch_sub(n);
      logger()->warn("ipc request queue full, closing connection");
      return false;
    case Push::closed: c.queued_bytes.fetch_sub(n); return false;
  }
  return false;
}

// Hands framed lines on; false when reading must stop.
bool drain_framer(Conn& c, LineFramer& framer, bool at_end) {
  for (;;) {
    auto item = at_end ? framer.finish() : framer.next();
    if (!item) return true;
    if (!item->line) {
      logger()->warn("ipc read error, closing connection: {}", item->error);
      return false;
    }
    if (!enqueue_request(c, std::move(*item->line))) return false;
  }
}

awaitable<void> reader_task(std::shared_ptr<Conn> c, UnixSocket sock) {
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
      logger()->warn("ipc read error, closing connection: {}", ec.message());
      break;
    }
    framer.feed(std::string_view(buf.data(), n));
    if (!drain_framer(*c, framer, false)) break;
  }
  c->token.cancel();
  c->state->breakpoint_coordinator.release(c->id);
  c->requests.close();  // no more requests come
}

// ---- writer ----

// Writes one whole line and its newline; false when the write failed or `stop` came first.
awaitable<bool> write_line(UnixSocket& sock, const std::string& line, const ShutdownToken& stop) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(line), asio::buffer("\n", 1)};
  auto r = co_await (asio::async_write(sock, bufs, kasync::whole_writes, as_result) || stop.cancelled());
  if (r.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(r);
  co_return !ec;
}

// A line at least this long is written from its own buffer rather than copied into the batch.
constexpr std::size_t kOwnBufferLine = 16384;

// Takes what waits on the control lane, up to a bound, as one text of lines: one write
// carries a burst of replies and events. A batch ends at its first long line, which is left
// out of `out` and returned (null when there is none).
const std::string* take_control_batch(Conn& c, std::vector<OutLine>& batch, std::string& out) {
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

awaitable<void> writer_task(std::shared_ptr<Conn> c) {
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
      auto [ec, n] = co_await asio::async_write(sock, bufs, kasync::whole_writes, as_result);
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

// Once the connection task has closed, the writer gets a bounded time to flush.
awaitable<void> flush_deadline(std::shared_ptr<Conn> c) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFlushLimit);
  auto r = co_await (timer.async_wait(as_result) || c->writer_done.cancelled());
  if (r.index() == 1) co_return;
  c->cut = true;
  c->writer_wake->notify_one();
  boost::system::error_code ignored;
  c->out.cancel(ignored);
}

// ---- helpers of the connection task ----

awaitable<void> ticker(std::shared_ptr<Conn> c) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    c->tick.store(true);
    c->wake->notify_one();
    // Measured from the tick just given: a late tick shifts the later ones, never a burst.
    timer.expires_after(kGapTick);
    auto r = co_await (timer.async_wait(as_result) || c->token.cancelled());
    if (r.index() == 1) co_return;
  }
}

awaitable<void> stop_after(ShutdownToken token, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (timer.async_wait(as_result) || token.cancelled());
  if (r.index() == 0) token.cancel();
}

bool all_white(std::string_view s) {
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != '\v') return false;
  return true;
}

enum class Step { idle, done, close };

using Bus = kasync::Broadcast<std::string>;

// Not inlined into the coroutine: a thread-local must not be cached across a resumption
// on another thread.
[[gnu::noinline]] unsigned random_source() {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % 7);
}

// Likewise not inlined; filled and written between two suspensions, never across one.
[[gnu::noinline]] std::string& scratch_text() {
  static thread_local std::string text;
  return text;
}

class ConnTask {
 public:
  ConnTask(std::shared_ptr<Conn> c, Bus::Receiver event_rx, Bus::Receiver console_rx, std::shared_ptr<EventRelay> relay)
      : c_(std::move(c)),
        relay_(std::move(relay)),
        ctx_{DirectSender(c_->direct), c_->id},
        event_rx_(std::move(event_rx)),
        console_rx_(std::move(console_rx)) {}

  awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer linger(ex);
    unsigned streak = 0;
    for (;;) {
      // Look at the sources from a random one on, so none can starve the others.
      const unsigned first = random_source();
      Step step = Step::idle;
      for (unsigned k = 0; k < 7 && step == Step::idle; ++k) {
        unsigned source = (first + k) % 7;
        if (source != 6) {
          step = poll(source);
        } else if (request_ready()) {
          step = co_await on_request();
        }
      }
      if (step == Step::close) break;
      // The writer shares this task's strand: while work keeps coming, step aside for it
      // once there is something to write (and now and then regardless).
      if (step == Step::done && (c_->control.size() >= kYieldLines || ++streak >= kYieldPasses)) {
        streak = 0;
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      // The buses wake this task themselves; arming fails when they already hold something.
      if (step == Step::idle && arm_events() && console_rx_.arm(c_->wake)) {
        co_await c_->wake->notified();
        if (should_linger()) {
          linger.expires_after(kEventLinger);
          auto r = co_await linger.async_wait(as_result);
          (void)r;
        }
      }
    }
    close();
  }

  // Closes the connection even when something below threw.
  void close_on_failure() { close(); }

 private:
  Step poll(unsigned source) {
    switch (source) {
      case 0: return c_->state->shutdown_token.is_cancelled() ? Step::close : Step::idle;
      case 1: return c_->token.is_cancelled() ? Step::close : Step::idle;
      case 2: return on_tick();
      case 3: return on_direct();
      case 4: return on_event_bus();
      default: return on_console_bus();
    }
  }

  bool is_app() const { return ctx_.kind() == ClientKind::app; }

  // Woken by a few events alone, with nothing else to do: let more gather (the senders do not
  // wake this task meanwhile, since it is not armed).
  bool should_linger() const {
    if (!is_app() || !c_->writer_idle() || c_->requests.size() > 0 || c_->token.is_cancelled()) return false;
    const auto pending = event_rx_.pending();
    return pending > 0 && pending < kLingerLines;
  }

  bool arm_events() {
    const auto wanted = events_wanted();
    return relay_ ? relay_->arm(event_rx_, c_->wake, wanted) : event_rx_.arm(c_->wake, wanted);
  }

  // A request is taken only while its reply will find room on the control lane: a burst of
  // replies to the client's own pipelined requests waits for the writer instead of filling it.
  bool request_ready() {
    if (c_->requests.size() == 0) return c_->requests.closed_and_empty();
    if (c_->control.size() < kControlLaneLines / 2) return true;
    c_->room_wanted = true;
    return false;
  }

  // Queues a line on the control lane without waiting; true when the connection must close.
  bool send_ctl(OutLine line) {
    switch (c_->control.try_push(std::move(line))) {
      case Push::ok: return false;
      case Push::full:
        logger()->warn("ipc control lane full, closing connection");
        c_->token.cancel();
        return true;
      case Push::closed: return true;
    }
    return true;
  }

  // Offers the gap notice; nullopt when the event lane is closed.
  std::optional<bool> offer_gap() {
    auto line = protocol::notify("wir.consoleGap", protocol::ConsoleGap{lost_batches_});
    switch (c_->events.try_push(OutLine{std::move(line), nullptr})) {
      case Push::ok: lost_batches_ = 0; return true;
      case Push::full: return false;
      case Push::closed: return std::nullopt;
    }
    return std::nullopt;
  }

  Step on_tick() {
    if (!c_->tick.exchange(false)) return Step::idle;
    if (is_app() && lost_batches_ > 0 && !offer_gap()) return Step::close;
    return Step::done;
  }

  Step on_direct() {
    auto line = c_->direct->try_pop();
    if (!line) return Step::idle;
    return send_ctl(OutLine{std::move(*line), nullptr}) ? Step::close : Step::done;
  }

  // How many event-bus lines this task waits for. While the writer is in a write, lines wait
  // on the bus rather than being moved one by one: they go in one batch when the write ends,
  // or at once when so many wait that the control lane could not hold them, which closes
  // the connection as a full control lane would (a client that never reads costs nothing
  // per event once its socket is full).
  std::uint64_t events_wanted() const {
    if (!c_->writing) return 1;
    const auto queued = c_->control.size();
    return queued >= kControlLaneLines ? 1 : kControlLaneLines - queued + 1;
  }

  // What a take from the event bus that brought no lines means; nullopt when it brought some.
  std::optional<Step> bus_outcome(const kasync::BroadcastTake& got) {
    if (got.lagged) {
      if (!is_app()) return Step::done;
      logger()->warn("ipc client lagged ({} events), closing for resync", got.lagged);
      return Step::close;
    }
    if (got.closed) return Step::close;
    if (got.taken == 0) return Step::idle;
    return std::nullopt;
  }

  Step on_event_bus() {
    if (c_->writing && event_rx_.pending() < events_wanted()) {
      c_->room_wanted = true;
      return Step::idle;
    }
    if (!is_app()) {
      auto got = event_rx_.try_visit_many(kBusBatch, [](const std::string&) {});
      return bus_outcome(got).value_or(Step::done);
    }
    if (c_->writer_idle()) return write_now();
    events_.clear();
    auto got = event_rx_.try_recv_many(events_, kBusBatch);
    if (auto step = bus_outcome(got)) return *step;
    out_.clear();
    for (auto& line : events_) out_.push_back(OutLine{std::move(line), nullptr});
    switch (c_->control.try_push_all(out_)) {
      case Push::ok: return Step::done;
      case Push::full:
        logger()->warn("ipc control lane full, closing connection");
        c_->token.cancel();
        return Step::close;
      case Push::closed: return Step::close;
    }
    return Step::close;
  }

  // Writes lines from the bus straight to the socket, without a hand-over to the writer, as
  // far as the socket takes them now; the writer gets the rest. The lines are read in place
  // into a buffer that every connection of this thread shares, never copied one by one.
  Step write_now() {
    std::string& text = scratch_text();
    text.clear();
    auto got = event_rx_.try_visit_many(kBusBatch, [&text](const std::string& line) {
      text += line;
      text += '\n';
    });
    if (auto step = bus_outcome(got)) return *step;
    boost::system::error_code ec;
    const std::size_t n = c_->out.write_some(asio::buffer(text), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      c_->token.cancel();
      return Step::close;
    }
    if (n < text.size()) {
      c_->spill.assign(text, n);
      c_->writer_wake->notify_one();
    }
    if (text.capacity() > 4 * kWriteBatchBytes) std::string().swap(text);
    return Step::done;
  }

  Step on_console_bus() {
    auto got = console_rx_.try_recv();
    if (!got.value && !got.lagged && !got.closed) return Step::idle;
    if (got.value) {
      if (!is_app()) return Step::done;
      if (lost_batches_ > 0) {
        auto gap = offer_gap();
        if (!gap) return Step::close;
        if (!*gap) {
          ++lost_batches_;  // no room for the notice: this batch is lost too
          return Step::done;
        }
      }
      switch (c_->events.try_push(OutLine{std::move(*got.value), nullptr})) {
        case Push::ok: break;
        case Push::full: ++lost_batches_; break;
        case Push::closed: return Step::close;
      }
      return Step::done;
    }
    if (got.lagged) {
      if (is_app()) lost_batches_ += got.lagged;
      return Step::done;
    }
    return Step::close;
  }

  awaitable<Step> on_request() {
    auto line = c_->requests.try_pop();
    if (!line) co_return c_->requests.closed_and_empty() ? Step::close : Step::idle;
    c_->queued_bytes.fetch_sub(line->size());
    if (c_->token.is_cancelled()) co_return Step::close;
    if (all_white(*line)) co_return Step::done;

    std::string reply;
    auto parsed = protocol::parse_request(*line);
    line.reset();
    if (!parsed.request) {
      reply = protocol::err(0, "bad_request", parsed.error);
    } else {
      Reply r = co_await handle(c_->state, *parsed.request, ctx_);
      reply = reply_line(parsed.request->id, std::move(r));
    }
    OutLine out{std::move(reply), nullptr};
    if (ctx_.shutdown_after_reply) {
      // Stop the service once this reply is out, or after a bounded wait for a stuck writer.
      ctx_.shutdown_after_reply = false;
      out.after_write = std::make_shared<ShutdownTrigger>(c_->state->shutdown_token);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, stop_after(c_->state->shutdown_token, kShutdownReplyLimit), asio::detached);
    }
    if (send_ctl(std::move(out))) co_return Step::close;
    co_return ctx_.close_after_reply ? Step::close : Step::done;
  }

  void close() {
    c_->state->breakpoint_coordinator.release(c_->id);
    c_->token.cancel();  // stops the reader and the ticker
    c_->events.close_and_clear();
    c_->control.close();  // the writer finishes what is there, then ends
    c_->requests.close_and_clear();
    c_->direct->close_and_clear();
  }

  std::shared_ptr<Conn> c_;
  std::shared_ptr<EventRelay> relay_;
  ConnCtx ctx_;
  Bus::Receiver event_rx_;
  Bus::Receiver console_rx_;
  std::vector<std::string> events_;  // reused for each batch taken from the event bus
  std::vector<OutLine> out_;
  std::uint64_t lost_batches_ = 0;
};

}  // namespace

std::uint64_t take_conn_id() { return g_next_conn_id.fetch_add(1); }

kasync::error_code split_socket(UnixSocket& stream, UnixSocket& write_half) {
  const int wfd = ::dup(stream.native_handle());
  if (wfd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  write_half.assign(asio::local::stream_protocol(), wfd, ec);
  if (ec) ::close(wfd);
  return ec;
}

awaitable<void> handle_conn(UnixSocket stream, UnixSocket write_half, std::shared_ptr<AppState> state,
                            std::shared_ptr<ServerLife> life, std::shared_ptr<EventRelay> relay) {
  // Every task of one connection runs on the server's single-threaded context: the operators
  // that race a wait against a token cancel the loser from the winner's thread, which must
  // not overlap it, and the connection task writes to the socket between the writer's writes.
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code nb;
  write_half.non_blocking(true, nb);  // the connection task's own writes never wait
  auto c = std::make_shared<Conn>(state, std::move(life), take_conn_id(), std::move(write_half));
  LeaseGuard lease{state, c->id};

  auto event_rx = state->event_bus.subscribe();
  auto console_rx = state->console_bus.subscribe();
  asio::co_spawn(ex, reader_task(c, std::move(stream)), asio::detached);
  asio::co_spawn(ex, writer_task(c), asio::detached);
  asio::co_spawn(ex, ticker(c), asio::detached);

  ConnTask task(c, std::move(event_rx), std::move(console_rx), std::move(relay));
  bool failed = false;
  try {
    co_await task.run();
  } catch (const std::exception& e) {
    logger()->warn("ipc connection failed, closing: {}", e.what());
    failed = true;
  }
  if (failed) task.close_on_failure();
  asio::co_spawn(ex, flush_deadline(c), asio::detached);
}

}  // namespace kelvo::ipc
