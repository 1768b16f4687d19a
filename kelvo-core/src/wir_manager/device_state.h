#pragma once
// The device states the connect side records, and the "wir.devicesChanged" line.
#include <cstdint>
#include <string>
#include <string_view>

#include "wir_manager/bridge_handles.h"

namespace kelvo::wir_manager {

// Records a state on the device's entry (created when absent); nothing while inspection is
// off. The entry's connection generation goes up, as on every update.
void set_device_state(wir_state::Shared& wir, std::string_view udid, std::uint32_t usbmux_id,
                      wir_state::DeviceState next);

// "wir.devicesChanged" with the whole registry (udids included) on the event bus.
void emit_devices_changed(const BridgeHandles& bridge);

}  // namespace kelvo::wir_manager
