#pragma once
// What the dispatcher knows of the connection a request came on.
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/line_queue.h"

namespace kelvo::ipc {

enum class ClientKind { unknown, app, mcp };

// The sending end of a connection's direct channel: unbounded, never waits. The breakpoint
// coordinator keeps a copy for the lease holder. Callable as `bool(std::string)`.
class DirectSender {
 public:
  explicit DirectSender(std::shared_ptr<LineQueue<std::string>> q) : queue_(std::move(q)) {}
  // False when the connection has ended and the line was dropped.
  bool send(std::string line) const { return queue_->try_push(std::move(line)) == Push::ok; }
  bool operator()(std::string line) const { return send(std::move(line)); }

 private:
  std::shared_ptr<LineQueue<std::string>> queue_;
};

struct ConnectionContext {
  DirectSender direct_tx;
  std::uint64_t conn_id = 0;
  ClientKind kind_ = ClientKind::unknown;
  // Set by a method when the connection must close once this reply is queued.
  bool close_after_reply = false;
  // Set by "core.shutdown": the service stops once this reply has been written.
  bool shutdown_after_reply = false;

  ClientKind kind() const { return kind_; }
  void set_kind(ClientKind k) { kind_ = k; }
};

}  // namespace kelvo::ipc
