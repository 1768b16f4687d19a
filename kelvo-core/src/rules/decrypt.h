#pragma once
// The hosts whose TLS tunnels are decrypted, stored lower-cased. Exact membership only: no
// port is removed and no suffix matches.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvo::rules {

class DecryptList {
 public:
  // Returns the number of distinct hosts after lower-casing.
  std::size_t replace_all(const std::vector<std::string>& hosts);
  bool contains(std::string_view host) const;
  // All hosts, sorted by bytes.
  std::vector<std::string> hosts() const;

 private:
  std::unordered_set<std::string> hosts_;
};

}  // namespace kelvo::rules
