#pragma once
// Log lines on standard error: UTC time, level, target, message, then fields as name=value.
// The filter comes from SPDLOG_LEVEL ("info" when unset or unreadable).
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kelvo::log {

// Installs the process-wide sink; colour unless NO_COLOR is set to a non-empty value.
void init();

// The logger of one target, such as "kelvo_core" or "kelvo_core::ipc".
std::shared_ptr<spdlog::logger> get(std::string_view target);

// True when `spec` is a filter SPDLOG_LEVEL can hold: levels, or target=level pairs.
bool filter_is_valid(std::string_view spec);

}  // namespace kelvo::log
