#include "wir_manager/device_task.h"

#include <deque>
#include <span>
#include <variant>
#include <vector>

#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "wir/frame.h"
#include "wir_manager/device_session.h"

namespace kelvo::wir_manager {
namespace {

namespace asio = async::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kInboxDepth = 16;
// Past this many bytes waiting to be written the task stops reading: a device that sends
// faster than it reads is then held back by its own unread bytes, while nothing it does can
// make the task's queue grow further. Well above what evaluations and attachments queue.
constexpr std::size_t kWriteBacklog = 4 << 20;
// Frames handed to the stream in one write.
constexpr std::size_t kWriteBatch = 64;

// Everything the loop waits for arrives in one queue, so the loop never cancels the read.
namespace item {
struct Read {
  async::error_code ec;
  wir::Bytes bytes;
};
struct CommandsClosed {};
struct Wake {};  // a policy change, a timer or the shutdown: the loop checks them all
struct Written {
  async::error_code ec;
  std::size_t bytes = 0;
};
}  // namespace item
using Item = std::variant<item::Read, wir_state::DeviceCmd, item::CommandsClosed, item::Wake, item::Written>;
using Inbox = async::Channel<Item>;

// What waits to be written, as the reader sees it.
struct Backlog {
  explicit Backlog(const async::Executor& ex) : room(ex) {}
  bool full() const { return bytes > kWriteBacklog; }
  std::size_t bytes = 0;
  asio::steady_timer room;  // the reader waits on it while full; cancelled when there is room again
};

async::awaitable<void> read_loop(device::StreamPtr stream, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<Backlog> backlog) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    while (backlog->full()) {
      backlog->room.expires_at(asio::steady_timer::time_point::max());
      co_await backlog->room.async_wait(async::as_result);
      if (!inbox->is_open()) co_return;
    }
    auto [ec, n] = co_await stream->read_some(asio::buffer(buf));
    if (!ec && n == 0) ec = asio::error::eof;
    Item it{item::Read{ec, wir::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ec ? 0 : n))}};
    auto [sent] = co_await inbox->async_send(async::error_code{}, std::move(it), async::as_result);
    if (sent || ec) co_return;
  }
}

async::awaitable<void> forward_cmds(wir_state::DeviceCmdTx cmd, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto [ec, c] = co_await cmd->async_receive(async::as_result);
    Item it = ec ? Item{item::CommandsClosed{}} : Item{std::move(c)};
    auto [sent] = co_await inbox->async_send(async::error_code{}, std::move(it), async::as_result);
    if (sent || ec) co_return;
  }
}

// Writes one batch and reports how it went; the loop goes on meanwhile.
async::awaitable<void> write_batch(device::StreamPtr stream, std::vector<wir::Bytes> frames,
                                    std::shared_ptr<Inbox> inbox, std::chrono::steady_clock::duration limit) {
  std::vector<asio::const_buffer> bufs;
  std::size_t bytes = 0;
  for (const auto& f : frames) {
    bufs.emplace_back(asio::buffer(f));
    bytes += f.size();
  }
  // The limit is a timer beside the write that cancels the stream when it fires; its handler
  // runs on this coroutine's executor, so it sees `done` once the write is over.
  auto done = std::make_shared<bool>(false);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([done, fired, stream](async::error_code ec) {
    if (ec || *done) return;
    *fired = true;
    stream->cancel();
  });
  async::error_code ec = co_await stream->write(std::span<const asio::const_buffer>(bufs));
  *done = true;
  timer.cancel();
  if (*fired) ec = asio::error::timed_out;
  auto [sent] = co_await inbox->async_send(async::error_code{}, Item{item::Written{ec, bytes}}, async::as_result);
  (void)sent;  // the task has ended: nobody waits for the report
}

async::awaitable<void> watch_policy(BridgeHandles bridge, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    co_await bridge.wir->inspection_changed.notified();
    if (!inbox->is_open()) co_return;
    inbox->try_send(async::error_code{}, Item{item::Wake{}});
  }
}

// Closes and empties a channel. Closing alone would leave what it buffers (queued commands
// with their reply senders, read bytes) and its blocked senders in place until the channel
// itself goes: reset drops the buffer and cancels the senders, and the second close keeps it
// shut, since reset opens it again.
template <class Channel>
void close_and_empty(Channel& ch) {
  ch.close();
  ch.reset();
  ch.close();
}

// Closes the stream and both channels when the task ends, however it ends, and stops the
// policy watch. Queued commands are dropped, so their callers learn at once that no answer
// comes, and the reader and the command forwarder, wherever they wait, end and free what
// they hold.
struct Teardown {
  device::StreamPtr stream;
  wir_state::DeviceCmdTx cmd;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<asio::cancellation_signal> stop_watch;
  std::shared_ptr<Backlog> backlog;
  ~Teardown() {
    stop_watch->emit(asio::cancellation_type::terminal);
    stream->close();
    close_and_empty(*cmd);
    close_and_empty(*inbox);
    backlog->room.cancel();
  }
};

class DeviceTask {
 public:
  DeviceTask(DeviceTaskArgs a, async::Executor ex)
      : a_(std::move(a)), ex_(ex), inbox_(std::make_shared<Inbox>(ex, kInboxDepth)),
        backlog_(std::make_shared<Backlog>(ex)), wake_(ex),
        session_(a_.bridge, a_.udid, a_.conn_gen, a_.inspection_gen, a_.eval_timeout) {}

  async::awaitable<DeviceTaskEnd> run() {
    if (!session_.current()) co_return DeviceTaskEnd{};
    logger()->debug("wir device conn start udid={} name={} conn_gen={} inspection_gen={}", a_.udid,
                    a_.name.value_or(""), a_.conn_gen, a_.inspection_gen);
    auto stop_watch = std::make_shared<asio::cancellation_signal>();
    Teardown teardown{a_.stream, a_.cmd, inbox_, stop_watch, backlog_};
    asio::co_spawn(ex_, read_loop(a_.stream, inbox_, backlog_), asio::detached);
    asio::co_spawn(ex_, forward_cmds(a_.cmd, inbox_), asio::detached);
    // The signal is kept by the watch's own completion, so its slot never outlives it.
    asio::co_spawn(ex_, watch_policy(a_.bridge, inbox_),
                   asio::bind_cancellation_slot(stop_watch->slot(), [stop_watch](std::exception_ptr) {}));
    auto stop = a_.bridge.shutdown.on_cancel(
        [inbox = inbox_] { inbox->try_send(async::error_code{}, Item{item::Wake{}}); });

    // Frames are queued for a writer of their own, so that the loop keeps reading, serving
    // commands and seeing the policy and the shutdown while the device is slow to read.
    send(session_.hello());
    session_.start_ticks(Clock::now());

    for (;;) {
      if (!session_.current() || a_.bridge.shutdown.is_cancelled()) co_return DeviceTaskEnd{};
      std::vector<wir::RawFrame> frames;
      for (;;) {
        auto f = decoder_.next_frame();
        if (!f.has_value()) {
          session_.orphan_pages();
          const wir::WirError& e = f.error();
          if (e.kind() == wir::WirError::Kind::TooLarge)
            co_return DeviceTaskEnd{"frame too large: " + std::to_string(e.announced_len())};
          co_return DeviceTaskEnd{"decode: " + e.to_string()};
        }
        if (!f.value()) break;
        frames.push_back(std::move(*f.value()));
      }
      for (auto& f : frames) send(session_.on_frame(std::move(f)));
      Outbox due = session_.on_timers(Clock::now());
      // Listing requests are asked again at every tick: none are added to a full queue.
      if (!backlog_->full()) send(std::move(due));
      arm_wake();

      auto [ec, next] = co_await inbox_->async_receive(async::as_result);
      if (ec) throw boost::system::system_error(ec);  // aborted by the supervisor
      if (auto* r = std::get_if<item::Read>(&next)) {
        if (r->ec) {
          session_.orphan_pages();
          if (r->ec == asio::error::eof) co_return DeviceTaskEnd{"device connection closed"};
          co_return DeviceTaskEnd{"read: " + r->ec.message()};
        }
        decoder_.extend(r->bytes);
      } else if (auto* w = std::get_if<item::Written>(&next)) {
        if (w->ec == asio::error::timed_out) co_return DeviceTaskEnd{"device stopped reading"};
        if (w->ec) co_return DeviceTaskEnd{w->ec.message()};
        written(w->bytes);
      } else if (auto* c = std::get_if<wir_state::DeviceCmd>(&next)) {
        send(session_.on_command(std::move(*c), Clock::now()));
      } else if (std::holds_alternative<item::CommandsClosed>(next)) {
        logger()->debug("wir device command channel closed udid={}", a_.udid);
      }
    }
  }

 private:
  // Queues the frames behind those already waiting; the writer takes them in order.
  void send(Outbox out) {
    for (auto& frame : out) {
      backlog_->bytes += frame.size();
      unsent_.push_back(std::move(frame));
    }
    if (!writing_) write_next();
  }

  void write_next() {
    if (unsent_.empty()) return;
    std::vector<wir::Bytes> batch;
    while (!unsent_.empty() && batch.size() < kWriteBatch) {
      batch.push_back(std::move(unsent_.front()));
      unsent_.pop_front();
    }
    writing_ = true;
    asio::co_spawn(ex_, write_batch(a_.stream, std::move(batch), inbox_, a_.write_limit), asio::detached);
  }

  void written(std::size_t bytes) {
    writing_ = false;
    const bool was_full = backlog_->full();
    backlog_->bytes -= bytes;
    if (was_full && !backlog_->full()) backlog_->room.cancel();
    write_next();
  }

  void arm_wake() {
    wake_.expires_at(session_.next_wake());
    wake_.async_wait([inbox = inbox_](async::error_code ec) {
      if (!ec) inbox->try_send(async::error_code{}, Item{item::Wake{}});
    });
  }

  DeviceTaskArgs a_;
  async::Executor ex_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Backlog> backlog_;
  std::deque<wir::Bytes> unsent_;  // not yet handed to the writer
  bool writing_ = false;
  asio::steady_timer wake_;
  DeviceSession session_;
  wir::FrameDecoder decoder_;
};

}  // namespace

async::awaitable<DeviceTaskEnd> run_device_task(DeviceTaskArgs args) {
  auto ex = co_await asio::this_coro::executor;
  DeviceTask conn(std::move(args), ex);
  DeviceTaskEnd end = co_await conn.run();
  co_return end;
}

}  // namespace kelvo::wir_manager
