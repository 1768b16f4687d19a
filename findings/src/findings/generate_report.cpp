#include "findings/generate_report.h"

#include <algorithm>
#include <string>

namespace kelvo::findings {

Report generate_report(TimeMs now, const std::vector<std::uint8_t>& allowed,
                       const CapturePathInputs& inputs) {
  Report report;
  report.schema_version = kSchemaVersion;
  report.generated_at = now;
  const std::string domain(capture_path::kDomain);
  if (std::find(allowed.begin(), allowed.end(), kDomainCapturePath) != allowed.end()) {
    report.domains.push_back(domain);
    report.items = capture_path::items(now, inputs);
  } else {
    report.gated_domains.push_back(domain);
  }
  return report;
}

}  // namespace kelvo::findings
