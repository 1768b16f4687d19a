#pragma once
// The socket's accept loop: one connection task per client until the shutdown token.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <boost/asio/local/stream_protocol.hpp>

#include "async/asio.h"
#include "async/notifier.h"
#include "state/app_state.h"

namespace kelvo::ipc {

using UnixAcceptor = async::asio::local::stream_protocol::acceptor;
using UnixSocket = async::asio::local::stream_protocol::socket;

// What is still running of the server: the accept loop and the open connections.
class ServerLife {
 public:
  std::size_t open_connections() const;
  bool accepting() const;
  // True once the accept loop has ended and every connection has finished writing and
  // closed; false when `limit` passed first.
  async::awaitable<bool> wait_stopped(std::chrono::milliseconds limit);

  // Bookkeeping for the server's own tasks.
  void connection_opened();
  void connection_closed();
  void accept_loop_ended();

 private:
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  bool accepting_ = true;
  std::shared_ptr<async::Notifier> changed_ = std::make_shared<async::Notifier>();
};

// Starts the accept loop as a task on the acceptor's executor and returns at once. That
// executor must be a single-threaded context: every connection runs on it.
std::shared_ptr<ServerLife> spawn_ipc_server(UnixAcceptor acceptor, std::shared_ptr<AppState> state);

}  // namespace kelvo::ipc
