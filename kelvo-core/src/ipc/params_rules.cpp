#include "ipc/params_rules.h"

#include "rules/rule_readers.h"

namespace kelvo::ipc {

using json_read::Reader;
using json_read::each;

template <>
const Reader<ReplaceAllParams>& params_reader<ReplaceAllParams>() {
  static const auto r = Reader<ReplaceAllParams>("ReplaceAllParams")
                            .required("mappings", &ReplaceAllParams::mappings, each(rules::mapping_reader()));
  return r;
}

// The three rule tables share one shape: the table's switch and its rules.
template <class P, class RuleReader>
Reader<P> rule_list_reader(const char* name, const RuleReader& rule) {
  return Reader<P>(name).required("enabled", &P::enabled).required("rules", &P::rules, each(rule));
}

template <>
const Reader<RewriteReplaceAllParams>& params_reader<RewriteReplaceAllParams>() {
  static const auto r =
      rule_list_reader<RewriteReplaceAllParams>("RewriteReplaceAllParams", rules::rewrite_rule_reader());
  return r;
}

template <>
const Reader<MapLocalReplaceAllParams>& params_reader<MapLocalReplaceAllParams>() {
  static const auto r =
      rule_list_reader<MapLocalReplaceAllParams>("MapLocalReplaceAllParams", rules::map_local_rule_reader());
  return r;
}

template <>
const Reader<BreakpointReplaceAllParams>& params_reader<BreakpointReplaceAllParams>() {
  static const auto r =
      rule_list_reader<BreakpointReplaceAllParams>("BreakpointReplaceAllParams", rules::breakpoint_rule_reader());
  return r;
}

template <>
const Reader<DecryptReplaceAllParams>& params_reader<DecryptReplaceAllParams>() {
  static const auto r =
      Reader<DecryptReplaceAllParams>("DecryptReplaceAllParams").required("hosts", &DecryptReplaceAllParams::hosts);
  return r;
}

template <>
const Reader<BreakpointResumeParams>& params_reader<BreakpointResumeParams>() {
  static const auto r = Reader<BreakpointResumeParams>("BreakpointResumeParams")
                            .required("token", &BreakpointResumeParams::token)
                            .required("action", &BreakpointResumeParams::action)
                            .optional("edited", &BreakpointResumeParams::edited, breakpoint::breakpoint_edit_reader());
  return r;
}

}  // namespace kelvo::ipc
