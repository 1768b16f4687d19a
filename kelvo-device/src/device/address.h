#pragma once
// Where the USB multiplexer listens: `USBMUXD_SOCKET_ADDRESS`, or the system's Unix socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device/error.h"

namespace kelvo::device {

inline constexpr std::string_view kDefaultUsbmuxSocket = "/var/run/usbmuxd";

struct UnixAddress {
  std::string path;
  bool operator==(const UnixAddress&) const = default;
};
struct TcpAddress {
  std::string host;  // an IP literal, without brackets
  std::uint16_t port = 0;
  bool operator==(const TcpAddress&) const = default;
};
using UsbmuxAddress = std::variant<UnixAddress, TcpAddress>;

// Unset: the system socket. A text with ":" is host:port or [v6]:port with an IP literal,
// anything else a Unix socket path. Failure: "usbmuxd addr: {why}".
Result<UsbmuxAddress> parse_usbmux_address(std::optional<std::string_view> value);

// The same rule applied to the environment variable.
Result<UsbmuxAddress> usbmux_address_from_env();

std::string to_string(const UsbmuxAddress& address);

}  // namespace kelvo::device
