#pragma once
// Test helper: golden JSON is written spread over lines for reading; the serialised form
// is compact. The goldens hold no text with spaces, so dropping whitespace is exact.

#include <algorithm>
#include <cctype>
#include <string>

namespace kelvo::findings::test {

inline std::string compact(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](unsigned char c) { return std::isspace(c) != 0; }),
             text.end());
  return text;
}

}  // namespace kelvo::findings::test
