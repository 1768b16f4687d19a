#pragma once
// The map-local table: answers from local files. The first enabled matching rule wins.
#include <optional>
#include <string_view>
#include <vector>

#include "rules/records.h"

namespace kelvo {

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

}  // namespace kelvo
