#include "rules/map_local_rules.h"

namespace kelvo::rules {

std::size_t MapLocalList::replace_all(bool enabled, std::vector<MapLocalRule> rules) {
  enabled_ = enabled;
  rules_ = std::move(rules);
  return rules_.size();
}

std::optional<MapLocalRule> MapLocalList::find(std::string_view host, std::string_view path,
                                               std::string_view method) const {
  if (!enabled_) return std::nullopt;
  for (const auto& r : rules_) {
    if (r.enabled && r.matcher.matches(host, path, method)) return r;
  }
  return std::nullopt;
}

}  // namespace kelvo::rules
