#include "rules/decrypt.h"

#include <algorithm>

#include "rules/text_case.h"

namespace kelvo::rules {

std::size_t DecryptList::replace_all(const std::vector<std::string>& hosts) {
  std::unordered_set<std::string> next;
  for (const auto& h : hosts) next.insert(text::unicode_lower(h));
  hosts_ = std::move(next);
  return hosts_.size();
}

bool DecryptList::contains(std::string_view host) const {
  return hosts_.contains(text::unicode_lower(host));
}

std::vector<std::string> DecryptList::hosts() const {
  std::vector<std::string> out(hosts_.begin(), hosts_.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvo::rules
