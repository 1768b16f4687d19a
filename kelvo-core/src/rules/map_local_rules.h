#pragma once
// The map-local rule table: which rule answers a request from a local file (the proxy's
// proxy/map_local.h serves it). The first enabled matching rule wins.
#include <optional>
#include <string_view>
#include <vector>

#include "rules/rule_types.h"

namespace kelvo::rules {

class MapLocalList {
 public:
  // Returns the number of rules given.
  std::size_t replace_all(bool enabled, std::vector<MapLocalRule> rules);
  // A copy of the first enabled rule that matches; none when switched off or none matches.
  std::optional<MapLocalRule> find(std::string_view host, std::string_view path,
                                   std::string_view method) const;

 private:
  std::vector<MapLocalRule> rules_;
  bool enabled_ = false;
};

}  // namespace kelvo::rules
