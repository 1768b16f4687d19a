#pragma once
// One connected device's task on the main runtime. For now it keeps the device's Web
// Inspector connection open and serves the command channel: pages are not listed or attached
// yet, so every evaluation is answered as a page that did not respond.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/wire.h"
#include "inspector/device_cmd.h"
#include "state/app_state.h"

namespace kelvo::wir_manager {

struct DeviceConnArgs {
  std::shared_ptr<AppState> state;
  std::string udid;
  std::optional<std::string> name;
  device::StreamPtr stream;
  DeviceCmdTx cmd;
  std::uint64_t conn_gen = 0;
  std::uint64_t inspection_gen = 0;
};

struct DeviceConnEnd {
  std::optional<std::string> failure;  // empty: a clean end (inspection switched off or on again)
};

kasync::awaitable<DeviceConnEnd> run_device_conn(DeviceConnArgs args);

}  // namespace kelvo::wir_manager
