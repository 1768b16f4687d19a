#pragma once
// Frames of the Web Inspector service: a 4-byte big-endian payload length, then a property
// list whose root dictionary holds "__selector" and "__argument".
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wir/error.h"
#include "wir/plist_value.h"

namespace kelvo::wir {

// Received payloads may be at most this long; the check is made on the header alone.
inline constexpr std::uint64_t kMaxFramePayload = 16777216;

struct RawFrame {
  std::string selector;
  plist::Dict argument;  // empty when "__argument" is absent or not a dictionary
};

class FrameDecoder {
 public:
  void extend(std::span<const std::uint8_t> chunk);

  // A frame, nothing yet (no complete frame buffered), or an error. After a TooLarge error
  // nothing is consumed, so every later call fails the same way; after a Plist or Malformed
  // error the offending frame is consumed.
  Result<std::optional<RawFrame>> next_frame();

  std::size_t buffered() const { return buffer_.size(); }

 private:
  Bytes buffer_;
};

// The complete frame bytes: length prefix and binary property list.
Bytes encode_frame(std::string selector, plist::Dict argument);

}  // namespace kelvo::wir
