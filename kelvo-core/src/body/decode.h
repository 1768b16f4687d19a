#pragma once
// In-memory decoding of a body under a cap.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "intercept/body.h"

namespace kelvo::body {

// `bytes` decoded by `coding`; nothing for a coding the decoder refuses, corrupt or truncated
// data, or a decoded size over `cap`. Decodes as a stream and stops once the cap is passed,
// so a small body that expands enormously costs at most cap + 1 bytes.
intercept::awaitable<std::optional<std::string>> decode_in_memory(std::string coding, std::string bytes, std::size_t cap);

// `bytes` as a header value, or "application/octet-stream" when they hold a control
// character (0x00 to 0x08, 0x0A to 0x1F, 0x7F); tab and bytes from 0x80 up are kept.
std::string header_val(std::string_view bytes);

}  // namespace kelvo::body
