#pragma once
// What the tasks of one connection share: its queues both ways, its tokens and the write half
// of its socket. Every one of those tasks runs on the server's single-threaded context.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/line_queue.h"
#include "ipc/server.h"
#include "async/notifier.h"
#include "async/shutdown_token.h"
#include "log/log.h"
#include "state/app_state.h"

namespace kelvo::ipc {

inline constexpr std::size_t kRequestQueueLines = 1024;
inline constexpr std::uint64_t kRequestQueueBytes = 16777216;
inline constexpr std::size_t kControlLaneLines = 1024;
inline constexpr std::size_t kEventLaneLines = 8;
// Lines (or bytes) per socket write.
inline constexpr std::size_t kWriteBatchLines = 1024;
inline constexpr std::size_t kWriteBatchBytes = 262144;

inline auto connection_logger() { return log::get("kelvo_core::ipc"); }

// Cancels the shutdown token when dropped: after its line was written, or when the line
// could not be.
struct ShutdownTrigger {
  explicit ShutdownTrigger(async::ShutdownToken t) : token(std::move(t)) {}
  ShutdownTrigger(const ShutdownTrigger&) = delete;
  ~ShutdownTrigger() { token.cancel(); }
  async::ShutdownToken token;
};

struct OutLine {
  std::string text;
  std::shared_ptr<ShutdownTrigger> after_write;
};

struct Connection {
  Connection(std::shared_ptr<AppState> s, std::shared_ptr<ServerLife> l, std::uint64_t conn_id, UnixSocket write_half)
      : state(std::move(s)), life(std::move(l)), id(conn_id), out(std::move(write_half)) {
    if (life) life->connection_opened();
    // Everything the connection task and the writer wait on wakes them when it changes.
    token_reg = token.on_cancel([w = wake, ww = writer_wake] {
      w->notify_one();
      ww->notify_one();
    });
    shutdown_reg = state->shutdown_token.on_cancel([t = token] { t.cancel(); });
  }
  ~Connection() {
    if (life) life->connection_closed();
  }

  std::shared_ptr<AppState> state;
  std::shared_ptr<ServerLife> life;
  std::uint64_t id;
  async::ShutdownToken token;        // the connection's own: anyone who closes it cancels this
  async::ShutdownToken writer_done;  // the writer has ended
  // The write half: the writer's, and the connection task's for writes that cannot wait.
  UnixSocket out;
  // The unwritten end of a line written straight from the connection task; it goes out
  // before anything on the control lane.
  std::string spill;
  bool cut = false;  // a write outlived the flush limit and was abandoned
  std::shared_ptr<async::Notifier> wake = std::make_shared<async::Notifier>();
  std::shared_ptr<async::Notifier> writer_wake = std::make_shared<async::Notifier>();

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

  async::ShutdownToken::Registration token_reg;
  async::ShutdownToken::Registration shutdown_reg;
};

}  // namespace kelvo::ipc
