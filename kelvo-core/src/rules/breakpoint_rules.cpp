#include "rules/breakpoint_rules.h"

namespace kelvo::rules {

std::size_t BreakpointList::replace_all(bool enabled, std::vector<BreakpointRule> rules) {
  enabled_ = enabled;
  rules_ = std::move(rules);
  return rules_.size();
}

bool BreakpointList::wants(bool BreakpointRule::*side, std::string_view host, std::string_view path,
                           std::string_view method) const {
  if (!enabled_) return false;
  for (const auto& r : rules_) {
    if (r.enabled && r.*side && r.matcher.matches(host, path, method)) return true;
  }
  return false;
}

bool BreakpointList::wants_request_break(std::string_view host, std::string_view path,
                                         std::string_view method) const {
  return wants(&BreakpointRule::break_on_request, host, path, method);
}

bool BreakpointList::wants_response_break(std::string_view host, std::string_view path,
                                          std::string_view method) const {
  return wants(&BreakpointRule::break_on_response, host, path, method);
}

}  // namespace kelvo::rules
