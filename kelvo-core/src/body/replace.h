#pragma once
// Literal and regular-expression replacements in a body, on its raw bytes: whatever lies
// outside a match passes through byte for byte, so a body that is not valid UTF-8 is never
// damaged by a replacement elsewhere in it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_types.h"  // BodyReplace

namespace kelvo::body {

struct ReplaceOutcome {
  std::string body;       // the body with the replacements applied; unchanged when count is 0
  std::size_t count = 0;  // replacements made
};

// Applies `replaces` in order, each to the result of the ones before. An empty `find` and a
// regex without its compiled form (see compile_pattern; null for a pattern that does not
// compile) are skipped. A regex `replace` is a template: "$1", "$name"
// and "${name}" insert a capture group (nothing when it does not exist or did not take part),
// "$$" a single "$"; any other "$" stands for itself.
ReplaceOutcome apply_body_replaces(std::string_view body, const std::vector<rules::BodyReplace>& replaces);

}  // namespace kelvo::body
