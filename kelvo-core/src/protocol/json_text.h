#pragma once
// JSON text writing shared by every line the service writes: compact, UTF-8 unescaped,
// control characters escaped, and never a throw on text that came from traffic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::protocol {

// Appends `s` as a JSON string (quotes included); invalid UTF-8 is repaired on the way.
void append_json_string(std::string& out, std::string_view s);

// The most bytes a text of `n` bytes takes as a JSON string: a control character becomes six
// ("\u001f"), an invalid byte three (U+FFFD), and the quotes two.
constexpr std::size_t json_string_bound(std::size_t n) { return 6 * n + 2; }
// The same JSON string as append_json_string, written at `p`, which has room for
// json_string_bound(s.size()) bytes. Returns the end of what it wrote.
char* write_json_string(char* p, std::string_view s);
std::string json_string(std::string_view s);

// Compact JSON with sorted object keys (nlohmann's default object); invalid UTF-8 repaired.
std::string dump(const nlohmann::json& v);
void append_json(std::string& out, const nlohmann::json& v);

}  // namespace kelvo::protocol
