#include "device/address.h"

#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

namespace kelvo::device {
namespace {

DeviceError bad(std::string_view value, std::string_view why) {
  return {DeviceError::Kind::Address, "usbmuxd addr: " + std::string(why) + " in \"" + std::string(value) + "\""};
}

}  // namespace

Result<UsbmuxAddress> parse_usbmux_address(std::optional<std::string_view> value) {
  if (!value) return UsbmuxAddress(UnixAddress{std::string(kDefaultUsbmuxSocket)});
  std::string_view v = *value;
  if (v.find(':') == std::string_view::npos) {
    if (v.empty()) return bad(v, "empty socket path");
    return UsbmuxAddress(UnixAddress{std::string(v)});
  }
  std::string_view host, port;
  if (v.starts_with('[')) {
    auto close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':')
      return bad(v, "invalid socket address");
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    auto colon = v.rfind(':');
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad(v, "invalid socket address");
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || (v.starts_with('[') != ip.is_v6())) return bad(v, "invalid IP address");
  unsigned number = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || number > 65535)
    return bad(v, "invalid port");
  return UsbmuxAddress(TcpAddress{std::string(host), static_cast<std::uint16_t>(number)});
}

Result<UsbmuxAddress> usbmux_address_from_env() {
  const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (!v) return parse_usbmux_address(std::nullopt);
  return parse_usbmux_address(std::string_view(v));
}

std::string to_string(const UsbmuxAddress& address) {
  if (auto* u = std::get_if<UnixAddress>(&address)) return u->path;
  const auto& t = std::get<TcpAddress>(address);
  if (t.host.find(':') != std::string::npos) return "[" + t.host + "]:" + std::to_string(t.port);
  return t.host + ":" + std::to_string(t.port);
}

}  // namespace kelvo::device
