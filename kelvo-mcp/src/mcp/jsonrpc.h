#pragma once
// The JSON-RPC layer towards the agent host: what each input line is, the answers to the
// protocol methods, and the two response envelopes every output line is built with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/json_util.h"

namespace kelvo_mcp::mcp {

struct Respond {
  std::string line;
};
struct Skip {};
struct ToolRequest {
  std::string method;  // "tools/list" or "tools/call"
  Json id;
  Json params;  // null when the request has none
};
struct Reject {
  std::string line;
};
using Classified = std::variant<Respond, Skip, ToolRequest, Reject>;

inline constexpr const char* kServerName = "kelvo";
inline constexpr const char* kServerVersion = "0.1.0";

Classified classify(std::string_view line);

std::string protocol_response(const Json& id, std::string_view method, const Json* params);
std::string result_response(const Json& id, Json result);
std::string error_response(const Json& id, std::int64_t code, std::string_view message);

}  // namespace kelvo_mcp::mcp
