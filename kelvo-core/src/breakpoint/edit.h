#pragma once
// The optional edit sent with a "continue" answer, and its JSON reader. The struct only
// carries the edit: whether each part is valid is decided where it is applied.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_read/json_read.h"

namespace kelvo::breakpoint {

struct BreakpointEdit {
  std::optional<std::vector<json_read::HeaderPair>> headers;
  std::optional<std::string> body_b64;
  std::optional<std::uint16_t> status;  // response breakpoints
  std::optional<std::string> method;    // request breakpoints
  std::optional<std::string> url;       // request breakpoints
};

// Object or array form (headers, bodyB64, status, method, url); null leaves a part absent.
const json_read::Reader<BreakpointEdit>& breakpoint_edit_reader();

}  // namespace kelvo::breakpoint
