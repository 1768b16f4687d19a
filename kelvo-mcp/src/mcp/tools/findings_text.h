#pragma once
// The findings report as agents read it: snake_case keys and one plain sentence per item.
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/json_util.h"

namespace kelvo::mcp::tools {

// Milliseconds since the Unix epoch as YYYY-MM-DDTHH:MM:SS.mmmZ (UTC).
std::string format_iso_ms(std::uint64_t ms);

std::string camel_to_snake(std::string_view key);
Json snake_case_keys(Json value);

// The sentence for an item's code or question, filled from its (snake_case) params.
std::string summary_for(std::string_view key, const Json& params);

}  // namespace kelvo::mcp::tools
