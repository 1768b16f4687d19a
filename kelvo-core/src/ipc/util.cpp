#include "ipc/util.h"

namespace kelvo::ipc {

std::optional<std::uint16_t> addr_port(std::string_view addr) {
  auto colon = addr.rfind(':');
  std::string_view digits = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace kelvo::ipc
