#pragma once
// Start-up of the Web Inspector bridge: the "wir-idevice" thread for discovery and
// connecting, and on the main runtime the device supervisor, the console batcher and the page
// sweep.
#include <chrono>
#include <memory>
#include <thread>
#include <boost/asio/thread_pool.hpp>

#include "wir_manager/bridge_handles.h"

namespace kelvo::wir_manager {

// The I/O thread, stopped and joined before the process exits (a thread still running at
// exit would be undefined behaviour).
class WirLife {
 public:
  WirLife() = default;
  ~WirLife();
  WirLife(const WirLife&) = delete;
  // Stops the thread's context and joins it.
  void stop_and_join();

 private:
  friend std::shared_ptr<WirLife> spawn_wir(BridgeHandles bridge, async::Executor main_ex);
  std::shared_ptr<async::asio::io_context> io_;
  std::thread thread_;
  // Makes pair records' keys, which take the CPU for a while, off the I/O thread.
  std::unique_ptr<async::asio::thread_pool> work_;
};

// Starts the console batcher, the page sweep and the supervisor on `main_ex`, the main runtime.
// With KELVO_WIR_DISABLE_IO_THREAD=1 no thread is started and the supervisor ends at once
// (the batcher and the sweep still run). Never fails; a thread that cannot start is logged.
std::shared_ptr<WirLife> spawn_wir(BridgeHandles bridge, async::Executor main_ex);

}  // namespace kelvo::wir_manager
