#pragma once
// The service's camelCase records rebuilt for agents: flow summaries, bodies, console
// messages and devices with their pages. Pure; missing keys give fixed defaults.
#include <cstdint>
#include <string_view>

#include "mcp/json_util.h"

namespace kelvo::mcp::tools {

Json summary_dto(const Json& summary);
Json message_dto(const Json& entry);
Json body_field(const Json& detail, std::string_view body_key, std::string_view meta_key,
                std::string_view headers_key, std::uint64_t max_bytes);
Json omitted_body(const Json& detail, std::string_view meta_key);
Json device_dto(const Json& device);

}  // namespace kelvo::mcp::tools
