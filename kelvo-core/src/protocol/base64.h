#pragma once
// Standard-alphabet base64. Decoding is strict: canonical "=" padding, no white space, and
// zero bits beyond the data in the last symbol, with a description of the first fault.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::protocol {

std::string base64_encode(std::string_view bytes);

struct Base64Decoded {
  std::optional<std::string> bytes;
  std::string error;  // set when `bytes` is empty
};
Base64Decoded base64_decode(std::string_view text);

}  // namespace kelvo::protocol
