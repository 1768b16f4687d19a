#pragma once
// JSON reading and writing as the bridge needs it: parsing that reports its fault as a
// value, compact and indented writing that never throws, and the integer test used for
// arguments and reply ids.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/result.h"

namespace kelvo::mcp {

using Json = nlohmann::json;

// The value, or the reader's description of the fault when the text is not one JSON value.
using ParsedJson = async::TextResult<Json>;

// Parses one whole JSON text; space, tab, CR and LF are allowed around the value.
ParsedJson parse_json(std::string_view text);

// Compact form, object keys in ascending byte order, non-ASCII written as UTF-8.
std::string dump_compact(const Json& v);

// Indented by two spaces per level, no line break at the end.
std::string dump_pretty(const Json& v);

// A JSON number written as an integer without sign, fraction or exponent that fits 64 bits.
bool is_plain_uint(const Json& v);

// The member `key` of an object, or nullptr when `v` is no object or lacks it.
const Json* member(const Json& v, std::string_view key);

// True when every character of the (valid UTF-8) text is Unicode white space.
bool is_blank(std::string_view s);

}  // namespace kelvo::mcp
