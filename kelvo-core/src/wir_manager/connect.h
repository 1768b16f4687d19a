#pragma once
// From a plugged-in device to its open Web Inspector service: the pair record (pairing the
// host when there is none, waiting while the device's trust dialog is showing), the device
// name, the service, and one re-pairing when the device no longer knows the host.
#include <string>
#include <variant>

#include "device/address.h"
#include "device/provider.h"
#include "device/usbmux.h"
#include "state/app_state.h"
#include "wir_manager/messages.h"

namespace kelvo::wir_manager {

struct Connected {};
struct PairingFailed {};
struct ConnectFailed {
  std::string text;
};
using ConnectOutcome = std::variant<Connected, PairingFailed, ConnectFailed>;

// Every connection goes to `address`: the multiplexer that listed the device is the one asked
// about it. `pairing` holds the pair request's limits.
kasync::awaitable<ConnectOutcome> connect_device(device::DeviceRecord dev, std::shared_ptr<AppState> state,
                                                 SupervisorTx sup, device::UsbmuxAddress address,
                                                 device::PairOptions pairing);
// The same with the standard limits: 180 s in all, asked again every second while the trust
// dialog shows. (A plain function, so no default argument becomes a temporary beside a co_await.)
kasync::awaitable<ConnectOutcome> connect_device(device::DeviceRecord dev, std::shared_ptr<AppState> state,
                                                 SupervisorTx sup, device::UsbmuxAddress address);

}  // namespace kelvo::wir_manager
