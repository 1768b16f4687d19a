#include "rules/breakpoint_rules.h"

namespace kelvo {

std::size_t BreakpointList::replace_all(bool enabled, std::vector<BreakpointRule> rules) {
  enabled_ = enabled;
  rules_ = std::move(rules);
  return rules_.size();
}

bool BreakpointList::wants_request_break(std::string_view host, std::string_view path,
                                         std::string_view method) const {
  if (!enabled_) return false;
  for (const auto& r : rules_) {
    if (r.enabled && r.break_on_request && r.matcher.matches(host, path, method)) return true;
  }
  return false;
}

bool BreakpointList::wants_response_break(std::string_view host, std::string_view path,
                                          std::string_view method) const {
  if (!enabled_) return false;
  for (const auto& r : rules_) {
    if (r.enabled && r.break_on_response && r.matcher.matches(host, path, method)) return true;
  }
  return false;
}

}  // namespace kelvo
