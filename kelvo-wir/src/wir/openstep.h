#pragma once
// The old text (OpenStep) property-list form, which the property-list library cannot read:
// dictionaries { key = value; }, arrays ( a, b ), data <0fbd 77>, quoted and bare strings,
// and // and /* */ comments. Every scalar is a string, as the form has no other types.
#include <string_view>

#include "wir/plist_io.h"

namespace kelvo::wir::plist {

ReadResult read_openstep(std::string_view text);

}  // namespace kelvo::wir::plist
