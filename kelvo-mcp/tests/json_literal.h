#pragma once
// JSON that a test writes out, as a value (the test's own text is valid).
#include <string_view>

#include "mcp/json_util.h"

namespace kelvo::mcp::test {

inline Json parse(std::string_view text) { return *parse_json(text); }

}  // namespace kelvo::mcp::test
