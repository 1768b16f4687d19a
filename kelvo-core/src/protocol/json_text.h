#pragma once
// JSON text writing shared by every line the service writes: compact, UTF-8 unescaped,
// control characters escaped, and never a throw on text that came from traffic.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::protocol {

// Appends `s` as a JSON string (quotes included); invalid UTF-8 is repaired on the way.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

// Compact JSON with sorted object keys (nlohmann's default object); invalid UTF-8 repaired.
std::string dump(const nlohmann::json& v);
void append_json(std::string& out, const nlohmann::json& v);

}  // namespace kelvo::protocol
