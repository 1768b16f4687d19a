#pragma once
// One connected device's Web Inspector task on the main runtime: announces itself, asks every
// accepted application for its pages every 3 s, applies the listings to the registry, keeps
// pages attached, fills their consoles and serves the evaluations of the command channel.
// It runs on a strand of its own: one reader owns the stream's reads, and one writer at a time
// writes the frames queued for it from the same strand, so no read is ever cancelled part-way
// through a TLS record. The task never waits on a write: it keeps reading, serving commands and
// seeing the policy and the shutdown while the device is slow to read, and stops reading only
// when more than a few MiB wait to be written.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/wire.h"
#include "wir_manager/bridge_handles.h"
#include "wir_state/device_cmd.h"

namespace kelvo::wir_manager {

struct DeviceTaskArgs {
  BridgeHandles bridge;
  std::string udid;
  std::optional<std::string> name;
  device::StreamPtr stream;
  wir_state::DeviceCmdTx cmd;
  std::uint64_t conn_gen = 0;
  std::uint64_t inspection_gen = 0;
  std::chrono::steady_clock::duration eval_timeout = std::chrono::seconds(8);
  // A device that takes none of a batch of frames for this long has stopped reading: the
  // connection ends (and is made again) rather than holding what waits to be sent for ever.
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);
};

struct DeviceTaskEnd {
  std::optional<std::string> failure;  // empty: a clean end (inspection off, a new generation, shutdown)
};

async::awaitable<DeviceTaskEnd> run_device_task(DeviceTaskArgs args);

}  // namespace kelvo::wir_manager
