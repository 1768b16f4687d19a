#pragma once
// The JSON form of one console entry, as "wir.consoleMessages" answers it and the bridge's
// console batches carry it.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "wir_state/console_buffer.h"

namespace kelvo::wir_state {

// "2023-11-14T22:13:20.123Z" for milliseconds since the Unix epoch.
std::string utc_millis_text(std::uint64_t ms);

nlohmann::json console_entry_to_json(const ConsoleEntry& entry);

}  // namespace kelvo::wir_state
