#pragma once
// The bridge's log channel, shared by its files.
#include "log/log.h"

namespace kelvo::wir_manager {

inline auto logger() { return log::get("kelvo_core::wir"); }

}  // namespace kelvo::wir_manager
