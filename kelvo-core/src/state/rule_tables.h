#pragma once
// The rule tables the front-end replaces and every proxied request reads, each behind its
// own lock.
#include <atomic>
#include <cstdint>

#include "async/locked.h"
#include "rules/breakpoint_rules.h"
#include "rules/decrypt.h"
#include "rules/map_local_rules.h"
#include "rules/mappings.h"
#include "rules/rewrite.h"
#include "state/rule_table.h"

namespace kelvo {

struct RuleTables {
  async::RwLock<rules::MappingTable> mapping_table;
  async::RwLock<rules::DecryptList> decrypt_list;
  RuleTable<rules::RewriteList> rewrite_list;
  RuleTable<rules::MapLocalList> map_local_list;
  RuleTable<rules::BreakpointList> breakpoint_list;
  // Bumped by every mapping change (pins, "insecure"): pooled upstream connections verified
  // before it are closed instead of reused.
  std::atomic<std::uint64_t> mapping_generation{0};
};

}  // namespace kelvo
