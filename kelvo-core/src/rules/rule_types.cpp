#include "rules/rule_types.h"

#include <re2/re2.h>

namespace kelvo::rules {

void compile_pattern(BodyReplace& r) {
  r.compiled.reset();
  if (!r.regex || r.find.empty()) return;
  RE2::Options options;
  options.set_log_errors(false);  // a pattern that does not compile is skipped without a word
  auto re = std::make_shared<const RE2>(r.find, options);
  if (re->ok()) r.compiled = std::move(re);
}

}  // namespace kelvo::rules
