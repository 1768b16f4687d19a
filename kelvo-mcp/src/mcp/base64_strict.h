#pragma once
// Standard padded base64 decoding that refuses anything not written by a canonical encoder
// (white space, missing padding, non-zero leftover bits), which library decoders tolerate.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::mcp {

std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace kelvo::mcp
