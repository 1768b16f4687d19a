#include "wir_manager/device_state.h"

#include "protocol/protocol.h"

namespace kelvo::wir_manager {

void set_device_state(wir_state::Shared& wir, std::string_view udid, std::uint32_t usbmux_id,
                      wir_state::DeviceState next) {
  auto reg = wir.registry.lock();
  // Read under the lock, so that switching inspection off and this update never interleave.
  if (!wir.inspection_enabled.load()) return;
  reg->upsert_device(udid, usbmux_id, std::nullopt).state = std::move(next);
}

void emit_devices_changed(const BridgeHandles& bridge) {
  nlohmann::json snap;
  {
    auto reg = bridge.wir->registry.lock();
    snap = reg->snapshot(false);
  }
  bridge.events->emit(protocol::notify("wir.devicesChanged", snap));
}

}  // namespace kelvo::wir_manager
