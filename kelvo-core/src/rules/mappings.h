#pragma once
// The host mapping table: requests for a mapped domain go to another upstream, and each
// upstream host has an upstream certificate policy (insecure, a set of pinned SHA-256
// fingerprints, or none for default verification). Replaced whole by "mapping.replaceAll",
// which validates the enabled mappings and refuses the whole list with one text on a fault.
//
// Upstream hosts of the policy are compared without regard to letter case, so that case
// cannot split one host into a pinned and an insecure entry.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/result.h"
#include "rules/rule_types.h"

namespace kelvo::rules {

// The upstream of a mapped domain.
struct Target {
  std::string mapping_id;
  std::string scheme;     // "http" or "https"
  std::string authority;  // host and optional port, as written
};

struct HostPolicy {
  enum class Kind { Insecure, Pinned };
  Kind kind = Kind::Insecure;
  std::set<std::string> pins;  // lower-case hex fingerprints; Pinned only
};

struct RewrittenUri {
  std::string uri;
  std::string mapping_id;
};

class MappingTable {
 public:
  // The number of enabled mappings taken in (0 is a success), or the "bad_mapping" text.
  async::TextResult<std::size_t> replace_all(const std::vector<Mapping>& mappings);

  bool contains_domain(std::string_view host) const;
  // The request URI sent to the mapped upstream (path and query kept), or none.
  std::optional<RewrittenUri> rewrite(std::string_view uri) const;
  // The upstream that requests to `host` (as written in their URI) are sent to, or null. Valid
  // while the table is.
  const Target* target_for(std::string_view host) const;
  // The certificate policy of an upstream host (no port, no brackets); none: default checks.
  std::optional<HostPolicy> policy_for_host(std::string_view host) const;

  std::string debug_text() const;

 private:
  std::map<std::string, Target> by_domain_;  // lower-cased domain
  std::set<std::string> insecure_hosts_;     // lower-cased upstream hosts
  std::map<std::string, std::set<std::string>> pins_by_host_;
};

}  // namespace kelvo::rules
