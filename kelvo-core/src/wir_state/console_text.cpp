#include "wir_state/console_text.h"

#include <array>

namespace kelvo::wir_state {
namespace {
constexpr std::array<std::string_view, 5> kWords = {"debug", "log", "info", "warn", "error"};
}

Cut truncate_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {std::string(text), false};
  std::size_t k = max_bytes;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return {std::string(text.substr(0, k)), true};
}

std::optional<int> level_rank(std::string_view level) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == level) return static_cast<int>(i);
  return std::nullopt;
}

std::string_view level_word(int rank) {
  if (rank < 0 || rank >= static_cast<int>(kWords.size())) return kWords[1];
  return kWords[static_cast<std::size_t>(rank)];
}

}  // namespace kelvo::wir_state
