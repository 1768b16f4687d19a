#pragma once
// The breakpoint rule table: which requests and responses are held for the front-end.
#include <string_view>
#include <vector>

#include "rules/rule_types.h"

namespace kelvo::rules {

class BreakpointList {
 public:
  // Returns the number of rules given.
  std::size_t replace_all(bool enabled, std::vector<BreakpointRule> rules);
  bool wants_request_break(std::string_view host, std::string_view path, std::string_view method) const;
  bool wants_response_break(std::string_view host, std::string_view path, std::string_view method) const;

 private:
  bool wants(bool BreakpointRule::*side, std::string_view host, std::string_view path,
             std::string_view method) const;

  std::vector<BreakpointRule> rules_;
  bool enabled_ = false;
};

}  // namespace kelvo::rules
