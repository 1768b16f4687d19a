#pragma once
// The parameters that carry rules or edits: the five replace-alls and
// "breakpoint.resume". Read like every parameter struct (ipc/params.h); a bad element anywhere
// inside fails the whole struct, so a table is replaced by a complete list or not at all.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "breakpoint/edit.h"
#include "ipc/params.h"
#include "rules/rule_types.h"

namespace kelvo::ipc {

struct ReplaceAllParams {
  std::vector<rules::Mapping> mappings;
};

struct RewriteReplaceAllParams {
  bool enabled = false;
  std::vector<rules::RewriteRule> rules;
};

struct MapLocalReplaceAllParams {
  bool enabled = false;
  std::vector<rules::MapLocalRule> rules;
};

struct BreakpointReplaceAllParams {
  bool enabled = false;
  std::vector<rules::BreakpointRule> rules;
};

struct DecryptReplaceAllParams {
  std::vector<std::string> hosts;
};

struct BreakpointResumeParams {
  std::uint64_t token = 0;
  std::string action;  // "continue" or "abort"; the method refuses others
  std::optional<breakpoint::BreakpointEdit> edited;
};

template <> const json_read::Reader<ReplaceAllParams>& params_reader<ReplaceAllParams>();
template <> const json_read::Reader<RewriteReplaceAllParams>& params_reader<RewriteReplaceAllParams>();
template <> const json_read::Reader<MapLocalReplaceAllParams>& params_reader<MapLocalReplaceAllParams>();
template <> const json_read::Reader<BreakpointReplaceAllParams>& params_reader<BreakpointReplaceAllParams>();
template <> const json_read::Reader<DecryptReplaceAllParams>& params_reader<DecryptReplaceAllParams>();
template <> const json_read::Reader<BreakpointResumeParams>& params_reader<BreakpointResumeParams>();

}  // namespace kelvo::ipc
