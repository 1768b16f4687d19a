#pragma once
// Small helpers the methods share.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::ipc {

// The port of an address text such as "0.0.0.0:9400": the text after the last ":" (or the
// whole text), an optional "+" then decimal digits, at most 65535.
std::optional<std::uint16_t> addr_port(std::string_view addr);

}  // namespace kelvo::ipc
