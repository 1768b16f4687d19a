#include "rules/rewrite.h"

namespace kelvo::rules {

std::size_t RewriteList::replace_all(bool enabled, std::vector<RewriteRule> rules) {
  // Compiled here, once per table, so that no response pays for it.
  for (auto& rule : rules) {
    for (auto& a : rule.actions) {
      if (a.kind == Kind::ReplaceResponseBody) compile_pattern(a.body);
    }
  }
  enabled_ = enabled;
  rules_ = std::move(rules);
  return rules_.size();
}

std::vector<const RewriteRule*> RewriteList::applying(std::string_view host, std::string_view path,
                                                      std::string_view method) const {
  std::vector<const RewriteRule*> out;
  if (!enabled_) return out;
  for (const auto& r : rules_) {
    if (r.enabled && r.matcher.matches(host, path, method)) out.push_back(&r);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<BodyReplace>>> RewriteList::response_body_replaces(
    std::string_view host, std::string_view path, std::string_view method) const {
  std::vector<std::pair<std::string, std::vector<BodyReplace>>> out;
  for (const RewriteRule* rule : applying(host, path, method)) {
    std::vector<BodyReplace> found;
    for (const auto& a : rule->actions) {
      if (a.kind == Kind::ReplaceResponseBody) found.push_back(a.body);
    }
    if (!found.empty()) out.emplace_back(rule->id, std::move(found));
  }
  return out;
}

}  // namespace kelvo::rules
