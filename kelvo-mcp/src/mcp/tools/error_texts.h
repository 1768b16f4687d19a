#pragma once
// The fixed texts an agent reads when the service cannot be reached or refuses a call.
#include <string>

#include "mcp/core_link_error.h"

namespace kelvo::mcp::tools {

std::string core_link_err_text(const CoreLinkError& err);

}  // namespace kelvo::mcp::tools
