#pragma once
// The two framings spoken with the multiplexer and a device, as incremental decoders that
// take whole messages out of received bytes, and their encoders.
//
// Multiplexer: a 16-byte little-endian header (total length including the header, version 1,
// message type 8 = property list, tag) followed by an XML property list.
// Lockdown: a 4-byte big-endian payload length followed by a property list.
// Received payloads are limited to 16 MiB; the check is made on the header alone.
#include <cstdint>
#include <optional>
#include <span>

#include "device/error.h"
#include "wir/plist_value.h"

namespace kelvo::device {

using wir::Bytes;
namespace plist = wir::plist;

inline constexpr std::uint64_t kMaxPayload = 16777216;
inline constexpr std::size_t kUsbmuxHeader = 16;
inline constexpr std::uint32_t kUsbmuxVersionPlist = 1;
inline constexpr std::uint32_t kUsbmuxMessagePlist = 8;

// The payload as a property list whose root is a dictionary.
Result<plist::Dict> parse_dict_payload(std::span<const std::uint8_t> payload);

struct UsbmuxMessage {
  std::uint32_t tag = 0;
  plist::Dict body;
};

class UsbmuxDecoder {
 public:
  void extend(std::span<const std::uint8_t> chunk);
  // A message, nothing yet, or an error; after an error the stream is out of step and the
  // decoder keeps failing.
  Result<std::optional<UsbmuxMessage>> next();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  Bytes buffer_;
  std::optional<DeviceError> failed_;
};

Bytes encode_usbmux(std::uint32_t tag, const plist::Dict& body);

class LockdownDecoder {
 public:
  void extend(std::span<const std::uint8_t> chunk);
  Result<std::optional<plist::Dict>> next();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  Bytes buffer_;
  std::optional<DeviceError> failed_;
};

Bytes encode_lockdown(const plist::Dict& body);

}  // namespace kelvo::device
