#pragma once
// The fixed texts an agent reads when the service cannot be reached or refuses a call.
#include <string>

#include "mcp/upstream_error.h"

namespace kelvo_mcp::tools {

std::string upstream_err_text(const UpstreamError& err);

}  // namespace kelvo_mcp::tools
