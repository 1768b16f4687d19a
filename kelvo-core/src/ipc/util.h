#pragma once
// Small helpers the methods share.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_state.h"

namespace kelvo::ipc {

// Wall-clock milliseconds since the Unix epoch; 0 before it.
inline std::uint64_t now_ms() { return kelvo::now_ms(); }

// The port of an address text such as "0.0.0.0:9400": the text after the last ":" (or the
// whole text), an optional "+" then decimal digits, at most 65535.
std::optional<std::uint16_t> addr_port(std::string_view addr);

// The status snapshot sent to the front-end.
inline nlohmann::json status_value(AppState& state) { return state.status_snapshot(); }

}  // namespace kelvo::ipc
