#pragma once
// A readiness wait on a plain socket that can change hands while it waits.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>

#include "intercept/stream.h"

namespace kelvo::intercept {

// The reactor re-arms a socket (one system call) for every readiness wait begun on it. A wait
// begun by the client-gone watch while an exchange runs is still pending when the exchange ends
// and is what the wait for the next request needs, so that wait takes it over instead of
// beginning another: one re-arming per request instead of two.
class ReadyWait : public std::enable_shared_from_this<ReadyWait> {
 public:
  // Begins a wait on `stream`; null when the stream cannot wait this way (TLS). `on_end`, while
  // set, is called first when the wait ends, on the stream's executor. `stream` must outlive
  // the wait (closing it ends the wait).
  static std::shared_ptr<ReadyWait> begin(Stream& stream, std::function<void(error_code)> on_end);

  bool pending() const { return !ended_; }
  void set_on_end(std::function<void(error_code)> f) { on_end_ = std::move(f); }

  // The wait's end (operation_aborted once the stream is cancelled). One awaiter at a time; a
  // cancellation of the awaiter cancels the stream's operations.
  awaitable<error_code> result();

 private:
  explicit ReadyWait(Stream& stream) : stream_(&stream) {}
  void end(error_code ec);

  Stream* stream_;
  std::function<void(error_code)> on_end_;
  std::optional<error_code> ended_;
  // Emplaced and moved out, never assigned: Boost 1.81's move assignment of the handler
  // recurses without end.
  std::optional<asio::any_completion_handler<void(error_code)>> awaiter_;
};

}  // namespace kelvo::intercept
