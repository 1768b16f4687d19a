#pragma once
// Standard-alphabet base64. Decoding is strict: canonical "=" padding, no white space, and
// zero bits beyond the data in the last symbol, with a description of the first fault.
#include <string>
#include <string_view>

#include "async/result.h"

namespace kelvo::protocol {

std::string base64_encode(std::string_view bytes);

// The bytes, or the first fault. Both sides are strings, so each is built with
// async::in_place_value or async::in_place_error.
using Base64Decoded = async::TextResult<std::string>;
Base64Decoded base64_decode(std::string_view text);

}  // namespace kelvo::protocol
