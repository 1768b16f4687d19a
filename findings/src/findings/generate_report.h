#pragma once
// Entry point of the findings library: a pure function of the given time and inputs.

#include <cstdint>
#include <vector>

#include "findings/capture_path.h"
#include "findings/report.h"

namespace kelvo::findings {

// Domain codes the caller may see. Codes 1 and 2 (page inspection, console reading) name
// no domain yet and are accepted and ignored.
inline constexpr std::uint8_t kDomainCapturePath = 0;
inline constexpr std::uint8_t kDomainPageInspection = 1;
inline constexpr std::uint8_t kDomainConsoleRead = 2;

Report generate_report(TimeMs now, const std::vector<std::uint8_t>& allowed,
                       const CapturePathInputs& inputs);

}  // namespace kelvo::findings
