#pragma once
// From a plugged-in device to its open Web Inspector service: the pair record (pairing the
// host when there is none, waiting while the device's trust dialog is showing), the device
// name, the service, and one re-pairing when the device no longer knows the host.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "device/address.h"
#include "device/provider.h"
#include "device/usbmux.h"
#include "wir_manager/bridge_handles.h"
#include "wir_manager/messages.h"

namespace kelvo::wir_manager {

struct Connected {};
struct PairingFailed {};
struct ConnectFailed {
  std::string text;
};
using ConnectOutcome = std::variant<Connected, PairingFailed, ConnectFailed>;

struct ConnectOptions {
  device::PairOptions pairing;  // the pair request's limits, and where its keys are made
  // Where the Web Inspector stream's connection lives; empty: the connecting thread. The
  // device task serves it there, out of reach of whatever else the connecting thread does.
  std::optional<async::Executor> stream_home;
  // Whether the device is still the one this attempt was started for; once it is not (it was
  // unplugged, or a newer attempt replaced this one) the attempt records nothing more and
  // hands no stream over.
  std::function<bool()> current = [] { return true; };
};

// Every connection goes to `address`: the multiplexer that listed the device is the one asked
// about it.
async::awaitable<ConnectOutcome> connect_device(device::DeviceRecord dev, BridgeHandles bridge,
                                                 SupervisorTx sup, device::UsbmuxAddress address,
                                                 ConnectOptions options);
// The same with the standard limits: 180 s in all, asked again every second while the trust
// dialog shows. (A plain function, so no default argument becomes a temporary beside a co_await.)
async::awaitable<ConnectOutcome> connect_device(device::DeviceRecord dev, BridgeHandles bridge,
                                                 SupervisorTx sup, device::UsbmuxAddress address);

}  // namespace kelvo::wir_manager
