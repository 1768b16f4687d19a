#pragma once
// Credential members of a JSON text masked in place: every text value of a member whose name is
// a credential name, at any depth, and every text inside such a member's object or array.
// A value is masked whole, a first word included (mask_secret). Numbers, true, false, null and
// the names themselves stay; so does every byte of the text
// around the values replaced (spacing, key order, escapes).
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::masking {

// `text` must be one JSON value, or with `cut` the start of one (a body cut at the store's
// limit). Anything else gives nullopt: the caller shows such a body as it is.
std::optional<std::string> mask_json_members(std::string_view text, bool cut);

}  // namespace kelvo::masking
