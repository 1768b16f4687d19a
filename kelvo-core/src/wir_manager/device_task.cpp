#include "wir_manager/device_task.h"

#include <variant>
#include <vector>

#include "log/log.h"
#include "wir_manager/wir_log.h"
#include "wir/frame.h"
#include "wir_manager/device_session.h"

namespace kelvo::wir_manager {
namespace {

namespace asio = kasync::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kInboxDepth = 16;

// Everything the loop waits for arrives in one queue, so the loop never cancels the read.
namespace item {
struct Read {
  kasync::error_code ec;
  wir::Bytes bytes;
};
struct CommandsClosed {};
struct Wake {};  // a policy change, a timer or the shutdown: the loop checks them all
}  // namespace item
using Item = std::variant<item::Read, wir_state::DeviceCmd, item::CommandsClosed, item::Wake>;
using Inbox = kasync::Channel<Item>;

kasync::awaitable<void> read_loop(device::StreamPtr stream, std::shared_ptr<Inbox> inbox) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await stream->read_some(asio::buffer(buf));
    if (!ec && n == 0) ec = asio::error::eof;
    Item it{item::Read{ec, wir::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ec ? 0 : n))}};
    auto [sent] = co_await inbox->async_send(kasync::error_code{}, std::move(it), kasync::as_result);
    if (sent || ec) co_return;
  }
}

kasync::awaitable<void> forward_cmds(wir_state::DeviceCmdTx cmd, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto [ec, c] = co_await cmd->async_receive(kasync::as_result);
    Item it = ec ? Item{item::CommandsClosed{}} : Item{std::move(c)};
    auto [sent] = co_await inbox->async_send(kasync::error_code{}, std::move(it), kasync::as_result);
    if (sent || ec) co_return;
  }
}

kasync::awaitable<void> watch_policy(BridgeHandles bridge, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    co_await bridge.wir->inspection_changed.notified();
    if (!inbox->is_open()) co_return;
    inbox->try_send(kasync::error_code{}, Item{item::Wake{}});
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
  ~Teardown() {
    stop_watch->emit(asio::cancellation_type::terminal);
    stream->close();
    close_and_empty(*cmd);
    close_and_empty(*inbox);
  }
};

class DeviceTask {
 public:
  DeviceTask(DeviceTaskArgs a, kasync::Executor ex)
      : a_(std::move(a)), ex_(ex), inbox_(std::make_shared<Inbox>(ex, kInboxDepth)), wake_(ex),
        session_(a_.bridge, a_.udid, a_.conn_gen, a_.inspection_gen, a_.eval_timeout) {}

  kasync::awaitable<DeviceTaskEnd> run() {
    if (!session_.current()) co_return DeviceTaskEnd{};
    logger()->debug("wir device conn start udid={} name={} conn_gen={} inspection_gen={}", a_.udid,
                    a_.name.value_or(""), a_.conn_gen, a_.inspection_gen);
    auto stop_watch = std::make_shared<asio::cancellation_signal>();
    Teardown teardown{a_.stream, a_.cmd, inbox_, stop_watch};
    asio::co_spawn(ex_, read_loop(a_.stream, inbox_), asio::detached);
    asio::co_spawn(ex_, forward_cmds(a_.cmd, inbox_), asio::detached);
    // The signal is kept by the watch's own completion, so its slot never outlives it.
    asio::co_spawn(ex_, watch_policy(a_.bridge, inbox_),
                   asio::bind_cancellation_slot(stop_watch->slot(), [stop_watch](std::exception_ptr) {}));
    auto stop = a_.bridge.shutdown.on_cancel(
        [inbox = inbox_] { inbox->try_send(kasync::error_code{}, Item{item::Wake{}}); });

    std::optional<std::string> failed = co_await send(session_.hello());
    if (failed) co_return DeviceTaskEnd{failed};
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
      for (auto& f : frames) {
        failed = co_await send(session_.on_frame(std::move(f)));
        if (failed) co_return DeviceTaskEnd{failed};
      }
      failed = co_await send(session_.on_timers(Clock::now()));
      if (failed) co_return DeviceTaskEnd{failed};
      arm_wake();

      auto [ec, next] = co_await inbox_->async_receive(kasync::as_result);
      if (ec) throw boost::system::system_error(ec);  // aborted by the supervisor
      if (auto* r = std::get_if<item::Read>(&next)) {
        if (r->ec) {
          session_.orphan_pages();
          if (r->ec == asio::error::eof) co_return DeviceTaskEnd{"device connection closed"};
          co_return DeviceTaskEnd{"read: " + r->ec.message()};
        }
        decoder_.extend(r->bytes);
      } else if (auto* c = std::get_if<wir_state::DeviceCmd>(&next)) {
        failed = co_await send(session_.on_command(std::move(*c), Clock::now()));
        if (failed) co_return DeviceTaskEnd{failed};
      } else if (std::holds_alternative<item::CommandsClosed>(next)) {
        logger()->debug("wir device command channel closed udid={}", a_.udid);
      }
    }
  }

 private:
  // Writes every frame in order; the failure text of the first write that fails.
  kasync::awaitable<std::optional<std::string>> send(Outbox out) {
    for (const auto& frame : out) {
      kasync::error_code ec = co_await a_.stream->write(asio::buffer(frame));
      if (ec) co_return ec.message();
    }
    co_return std::nullopt;
  }

  void arm_wake() {
    wake_.expires_at(session_.next_wake());
    wake_.async_wait([inbox = inbox_](kasync::error_code ec) {
      if (!ec) inbox->try_send(kasync::error_code{}, Item{item::Wake{}});
    });
  }

  DeviceTaskArgs a_;
  kasync::Executor ex_;
  std::shared_ptr<Inbox> inbox_;
  asio::steady_timer wake_;
  DeviceSession session_;
  wir::FrameDecoder decoder_;
};

}  // namespace

kasync::awaitable<DeviceTaskEnd> run_device_task(DeviceTaskArgs args) {
  auto ex = co_await asio::this_coro::executor;
  DeviceTask conn(std::move(args), ex);
  DeviceTaskEnd end = co_await conn.run();
  co_return end;
}

}  // namespace kelvo::wir_manager
