#pragma once
// What the discovery side (the "wir-idevice" thread) and the device supervisor (main runtime)
// send each other, over two bounded channels that are safe across threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "device/wire.h"
#include "async/asio.h"

namespace kelvo::wir_manager {

namespace supervisor_msg {
// A device's Web Inspector service is open; the stream is the supervisor's from now on.
struct DeviceUp {
  std::string udid;
  std::optional<std::string> name;
  device::StreamPtr stream;
  std::uint32_t usbmux_id = 0;
};
struct Disconnected {
  std::uint32_t usbmux_id = 0;
};
}  // namespace supervisor_msg
using SupervisorMsg = std::variant<supervisor_msg::DeviceUp, supervisor_msg::Disconnected>;

// Look for the device again after `delay`.
struct ReconnectReq {
  std::string udid;
  std::chrono::steady_clock::duration delay{};
  std::uint32_t usbmux_id = 0;
};

inline constexpr std::size_t kChannelCapacity = 64;
using SupervisorTx = std::shared_ptr<async::Channel<SupervisorMsg>>;
using ReconnectTx = std::shared_ptr<async::Channel<ReconnectReq>>;

}  // namespace kelvo::wir_manager
