#pragma once
// The "$" replacement templates of regular-expression body replacements.
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace kelvo::body {

// Appends `tmpl` to `out` with each group reference replaced by that group of the match:
// `groups[i]` is group i (null data when it did not take part). "$" followed by digits,
// letters and underscores names a group (a number, else a group name; the name runs to the
// last such character), "${...}" names the group between the braces, "$$" is one "$"; a "$"
// that starts none of these is kept as it is.
void expand_template(std::string& out, std::string_view tmpl, const re2::RE2& re, const re2::StringPiece* groups,
                     int ngroups);

}  // namespace kelvo::body
