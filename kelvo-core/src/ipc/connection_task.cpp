#include "ipc/connection_task.h"

#include <optional>
#include <string>
#include <vector>

#include "ipc/connection_context.h"
#include "ipc/connection_sources.h"
#include "ipc/dispatcher.h"
#include "protocol/protocol.h"

namespace kelvo::ipc {
namespace {

namespace asio = async::asio;
using namespace async::asio::experimental::awaitable_operators;
using async::as_result;
using async::awaitable;
using async::ShutdownToken;

// How often a console-gap notice may go out.
constexpr std::chrono::seconds kGapTick{1};
// Event-bus lines taken per pass of the connection task.
constexpr std::size_t kBusBatch = 256;
// The part of the control lane that event-bus lines may take: below the half under which
// requests are taken, so waiting events never hold a request back.
constexpr std::size_t kEventShare = kControlLaneLines / 4;
// The connection task lets its writer run once this many lines wait, or after this many passes.
constexpr std::size_t kYieldLines = 64;
constexpr unsigned kYieldPasses = 16;
// A few event lines wait this long for more before an app connection writes them: one write
// and one wake-up then carry dozens of lines at full load, instead of a couple each.
constexpr std::chrono::microseconds kEventLinger{500};
constexpr std::size_t kLingerLines = 64;
// How long "core.shutdown" waits for its reply to be written before stopping regardless.
constexpr std::chrono::milliseconds kShutdownReplyLimit{1000};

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

using Bus = async::Broadcast<std::string>;

// Not inlined into the coroutine: a thread-local must not be cached across a resumption
// on another thread. Filled and written between two suspensions, never across one.
[[gnu::noinline]] std::string& scratch_text() {
  static thread_local std::string text;
  return text;
}

class ConnectionTask {
 public:
  ConnectionTask(std::shared_ptr<Connection> c, Bus::Receiver event_rx, Bus::Receiver console_rx,
                 std::shared_ptr<EventRelay> relay)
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
      Step step = Step::idle;
      for (const Source source : random_pass()) {
        if (step != Step::idle) break;
        if (source != Source::request) {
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
  // Every source but the request queue, whose handling waits.
  Step poll(Source source) {
    switch (source) {
      case Source::shutdown: return c_->state->shutdown_token.is_cancelled() ? Step::close : Step::idle;
      case Source::closed: return c_->token.is_cancelled() ? Step::close : Step::idle;
      case Source::tick: return on_tick();
      case Source::direct: return on_direct();
      case Source::event_bus: return on_event_bus();
      case Source::console_bus: return on_console_bus();
      case Source::request: break;
    }
    return Step::idle;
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
        connection_logger()->warn("ipc control lane full, closing connection");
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

  // Room for event-bus lines on the control lane: however many wait, replies and breakpoint
  // notices always find a place.
  std::size_t event_room() const {
    const auto queued = c_->control.size();
    return queued >= kEventShare ? 0 : kEventShare - queued;
  }

  // Event-bus lines wait on the bus while the writer is in a write or their share of the
  // control lane is taken: the writer wakes this task when its write ends, and the bus only
  // once this connection has fallen further behind than the bus keeps (then it is closed for
  // resync; a client that never reads costs nothing per event meanwhile).
  bool events_held() const { return c_->writing || event_room() == 0; }

  // How many event-bus lines this task waits for.
  std::uint64_t events_wanted() const { return events_held() ? kEventBusCapacity + 1 : 1; }

  // What a take from the event bus that brought no lines means; nullopt when it brought some.
  std::optional<Step> bus_outcome(const async::BroadcastTake& got) {
    if (got.lagged) {
      if (!is_app()) return Step::done;
      connection_logger()->warn("ipc client lagged ({} events), closing for resync", got.lagged);
      return Step::close;
    }
    if (got.closed) return Step::close;
    if (got.taken == 0) return Step::idle;
    return std::nullopt;
  }

  Step on_event_bus() {
    if (!is_app()) {
      auto got = event_rx_.try_visit_many(kBusBatch, [](const std::string&) {});
      return bus_outcome(got).value_or(Step::done);
    }
    if (events_held() && event_rx_.pending() < events_wanted()) {
      c_->room_wanted = true;
      return Step::idle;
    }
    if (c_->writer_idle()) return write_now();
    events_.clear();
    // Held but lagging: the take reports the lag.
    auto got = event_rx_.try_recv_many(events_, std::max<std::size_t>(1, std::min(kBusBatch, event_room())));
    if (auto step = bus_outcome(got)) return *step;
    out_.clear();
    for (auto& line : events_) out_.push_back(OutLine{std::move(line), nullptr});
    switch (c_->control.try_push_all(out_)) {
      case Push::ok: return Step::done;
      case Push::full:
        connection_logger()->warn("ipc control lane full, closing connection");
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
    if (!parsed) {
      reply = protocol::err(0, "bad_request", parsed.error());
    } else {
      Reply r = co_await handle(c_->state, *parsed, ctx_);
      reply = reply_line(parsed->id, std::move(r));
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

  std::shared_ptr<Connection> c_;
  std::shared_ptr<EventRelay> relay_;
  ConnectionContext ctx_;
  Bus::Receiver event_rx_;
  Bus::Receiver console_rx_;
  std::vector<std::string> events_;  // reused for each batch taken from the event bus
  std::vector<OutLine> out_;
  std::uint64_t lost_batches_ = 0;
};

}  // namespace

awaitable<void> run_connection_task(std::shared_ptr<Connection> c, Bus::Receiver event_rx, Bus::Receiver console_rx,
                                    std::shared_ptr<EventRelay> relay) {
  ConnectionTask task(std::move(c), std::move(event_rx), std::move(console_rx), std::move(relay));
  bool failed = false;
  try {
    co_await task.run();
  } catch (const std::exception& e) {
    connection_logger()->warn("ipc connection failed, closing: {}", e.what());
    failed = true;
  }
  if (failed) task.close_on_failure();
}

awaitable<void> ticker(std::shared_ptr<Connection> c) {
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

}  // namespace kelvo::ipc
