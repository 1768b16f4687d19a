#pragma once
// Which header names and values a rewrite may write: a name must be an HTTP token, a value
// must hold no control byte other than horizontal tab.
#include <string_view>

namespace kelvo::rules {

bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace kelvo::rules
