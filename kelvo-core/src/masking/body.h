#pragma once
// Bodies as agents are shown them: in a JSON body the text values of credential members, in a
// form body (application/x-www-form-urlencoded) the values of credential fields, masked. A
// body that is neither, or does not parse, comes back unchanged.
#include <string>
#include <string_view>

namespace kelvo::masking {

// `content_type` is the body's Content-Type header (empty when none); `cut` says the store kept
// only the start of the body, which is then masked as far as it goes.
std::string mask_body(std::string_view body, std::string_view content_type, bool cut);

}  // namespace kelvo::masking
