#pragma once
// Device discovery on the "wir-idevice" thread: a Listen connection to the multiplexer,
// attach and detach events, rescans when page inspection is switched on, delayed re-checks.
// Everything here stays on that thread's single-threaded context, so it takes no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/address.h"
#include "device/usbmux.h"
#include "wir_manager/bridge_handles.h"
#include "wir_manager/messages.h"

namespace kelvo::wir_manager {

// Which devices have a connect task (each with the number of its attempt), and which udid a
// multiplexer id stood for.
struct IoBook {
  std::map<std::string, std::uint64_t> in_flight;
  std::map<std::uint32_t, std::string> udid_by_id;
  std::uint64_t attempts = 0;
  void clear() {
    in_flight.clear();
    udid_by_id.clear();
  }
  // Whether `attempt` is still the udid's current one: the device was not unplugged or
  // released since, and no newer attempt replaced it.
  bool current(const std::string& udid, std::uint64_t attempt) const {
    auto it = in_flight.find(udid);
    return it != in_flight.end() && it->second == attempt;
  }
  // Whether the udid is attached now under another multiplexer id than `usbmux_id`: it was
  // plugged in again since whatever spoke of that id.
  bool replugged(const std::string& udid, std::uint32_t usbmux_id) const {
    for (const auto& [id, u] : udid_by_id)
      if (u == udid && id != usbmux_id) return true;
    return false;
  }
};

struct IoContext {
  async::Executor ex;  // the thread's own context
  BridgeHandles bridge;
  SupervisorTx sup;
  device::UsbmuxAddress address;
  std::shared_ptr<IoBook> book = std::make_shared<IoBook>();
  // Where device streams live and where pair records' keys are made: never this thread, so
  // that a pairing stalls no other device (empty: this thread, as in tests).
  std::optional<async::Executor> stream_home{};
  std::optional<async::Executor> work{};
};

// Runs until shutdown or until the reconnect channel closes (the supervisor ended).
async::awaitable<void> io_thread_main(IoContext io, ReconnectTx reconnect_rx);

// Lists the devices once and connects the USB ones. The udids of the USB devices listed, or
// nothing when inspection is off or the multiplexer could not be asked (silently).
async::awaitable<std::optional<std::set<std::string>>> rescan_and_connect(const IoContext& io);
// The multiplexer ids of registry devices that `listed` no longer holds.
std::vector<std::uint32_t> missing_devices(const wir_state::Registry& reg, const std::set<std::string>& listed);
// At most one connect task per udid.
void maybe_connect(device::DeviceRecord dev, const IoContext& io);
// Releases the udid and looks for the device again after the delay; nothing when the device
// was plugged in again since the connection the request speaks of.
void schedule_reconnect(ReconnectReq req, const IoContext& io);

}  // namespace kelvo::wir_manager
