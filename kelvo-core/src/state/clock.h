#pragma once
// The wall clock the records carry.
#include <cstdint>

namespace kelvo {

// Milliseconds since the Unix epoch (0 if the clock reads before it).
std::uint64_t now_ms();

}  // namespace kelvo
