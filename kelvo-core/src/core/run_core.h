#pragma once
// Assembly of the running service: shared state, root CA, the three listeners and every
// long-running task, started in a fixed order.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <boost/asio/ip/tcp.hpp>

#include "async/asio.h"
#include "async/result.h"
#include "ipc/server.h"
#include "state/app_state.h"
#include "wir_manager/bridge.h"

namespace kelvo::core {

struct CoreOptions {
  std::optional<std::filesystem::path> socket;
  std::filesystem::path state_dir;
  std::uint16_t proxy_port = 9400;
  std::uint16_t config_port = 9401;
  // Where each proxy connection runs; empty: the executor run_core runs on.
  std::function<async::Executor()> connection_executor;
  // Where the socket's clients run (a single-threaded context); null: run_core's own.
  async::asio::io_context* ipc_context = nullptr;
};

struct CoreHandles {
  async::asio::ip::tcp::endpoint proxy_addr;
  async::asio::ip::tcp::endpoint config_addr;
  std::filesystem::path socket_path;
  std::shared_ptr<AppState> state;
  // Set when the proxy's serve loop ended with an error: the process then exits 1.
  std::shared_ptr<std::atomic<bool>> proxy_failed;
  // Lets the stop wait for every connection to finish writing its replies.
  std::shared_ptr<ipc::ServerLife> ipc;
  // The Web Inspector bridge's thread, joined before the process exits.
  std::shared_ptr<wir_manager::WirLife> wir;
};

// The running service, or the start-up error's text.
async::awaitable<async::TextResult<CoreHandles>> run_core(CoreOptions opts);

// "0.0.0.0:9400" form.
std::string addr_text(const async::asio::ip::tcp::endpoint& ep);

}  // namespace kelvo::core
