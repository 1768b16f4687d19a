#pragma once
// Text cuts at UTF-8 character boundaries and the console's level words.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::wir_state {

struct Cut {
  std::string text;
  bool cut = false;  // true when bytes were left out
};

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
Cut truncate_at_boundary(std::string_view text, std::size_t max_bytes);

// "debug" 0, "log" 1, "info" 2, "warn" 3, "error" 4; any other text (other letter case
// included) has no severity.
std::optional<int> level_rank(std::string_view level);

// The word of a severity 0..4; anything else reads as "log".
std::string_view level_word(int rank);

}  // namespace kelvo::wir_state
