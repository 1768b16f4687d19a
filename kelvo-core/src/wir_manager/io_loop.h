#pragma once
// Device discovery on the "wir-idevice" thread: a Listen connection to the multiplexer,
// attach and detach events, rescans when page inspection is switched on, delayed re-checks.
// Everything here stays on that thread's single-threaded context, so it takes no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "device/address.h"
#include "device/usbmux.h"
#include "state/app_state.h"
#include "wir_manager/messages.h"

namespace kelvo::wir_manager {

// Which devices have a connect task, and which udid a multiplexer id stood for.
struct IoBook {
  std::set<std::string> in_flight;
  std::map<std::uint32_t, std::string> udid_by_id;
  void clear() {
    in_flight.clear();
    udid_by_id.clear();
  }
};

struct IoContext {
  kasync::Executor ex;  // the thread's own context
  std::shared_ptr<AppState> state;
  SupervisorTx sup;
  device::UsbmuxAddress address;
  std::shared_ptr<IoBook> book = std::make_shared<IoBook>();
};

// Runs until shutdown or until the reconnect channel closes (the supervisor ended).
kasync::awaitable<void> io_thread_main(IoContext io, ReconnectTx reconnect_rx);

// Lists the devices once and connects the USB ones; failures end it silently.
kasync::awaitable<void> rescan_and_connect(const IoContext& io);
// At most one connect task per udid.
void maybe_connect(device::DeviceRecord dev, const IoContext& io);
// Releases the udid and looks for the device again after the delay.
void schedule_reconnect(ReconnectReq req, const IoContext& io);

}  // namespace kelvo::wir_manager
