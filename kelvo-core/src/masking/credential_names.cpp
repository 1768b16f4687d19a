#include "masking/credential_names.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "rules/text_case.h"

namespace kelvo::masking {
namespace {

enum class Kind { Separator, Lower, Upper, Digit };

// Bytes of non-ASCII characters count as small letters: they neither split nor start words.
Kind kind_of(char c) {
  if (c >= 'a' && c <= 'z') return Kind::Lower;
  if (c >= 'A' && c <= 'Z') return Kind::Upper;
  if (c >= '0' && c <= '9') return Kind::Digit;
  return static_cast<unsigned char>(c) >= 0x80 ? Kind::Lower : Kind::Separator;
}

bool is_letter(Kind k) { return k == Kind::Lower || k == Kind::Upper; }

std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string current;
  Kind prev = Kind::Separator;
  for (char c : name) {
    const Kind k = kind_of(c);
    const bool splits = k == Kind::Separator || (is_letter(k) && prev == Kind::Digit) ||
                        (k == Kind::Digit && is_letter(prev)) ||
                        (k == Kind::Upper && (prev == Kind::Lower || prev == Kind::Digit));
    if (splits && !current.empty()) words.push_back(rules::text::unicode_lower(std::exchange(current, {})));
    if (k != Kind::Separator) current += c;
    prev = k;
  }
  if (!current.empty()) words.push_back(rules::text::unicode_lower(current));
  return words;
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::vector<std::string> words = words_of(name);
  if (words.empty() || is_one_of(words.back(), kDescribingWords)) return false;
  for (const std::string& w : words) {
    if (is_one_of(w, kWholeWords)) return true;
  }
  std::string joined = rules::text::unicode_lower(name);
  std::erase_if(joined, [](char c) { return c == '-' || c == '_'; });
  return std::any_of(kContainedWords.begin(), kContainedWords.end(),
                     [&](std::string_view w) { return joined.find(w) != std::string::npos; });
}

}  // namespace kelvo::masking
