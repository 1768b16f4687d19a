#pragma once
// Helpers shared by this library's tests.
#include <cstdint>
#include <string>
#include <string_view>

#include "wir/plist_value.h"

namespace kelvo::wir::testing {

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame around an arbitrary payload.
inline Bytes framed(const Bytes& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes framed(std::string_view payload) { return framed(bytes_of(payload)); }

inline std::string xml_plist(std::string_view body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">") + std::string(body) +
         "</plist>";
}

}  // namespace kelvo::wir::testing
