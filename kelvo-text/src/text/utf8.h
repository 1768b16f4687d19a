#pragma once
// UTF-8 one character at a time. Inline: the callers run these over every byte of traffic text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelvo::text {

// Decodes the character at s[i] into `cp`; returns its length, or 0 when the bytes there are not
// valid UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a surrogate or a
// value past U+10FFFF).
inline std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    cp = c;
    return 1;
  }
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The length of `s` without the character that the end of `s` cuts in two, if it does: a lead
// byte whose continuation bytes are missing, with those that are there. Used on texts stored
// only up to a byte limit.
inline std::size_t length_before_cut_character(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return n > back ? s.size() - back : s.size();
  }
  return s.size();
}

// The length of the longest valid UTF-8 start of `s` (all of it when it is valid).
inline std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  // ASCII, the usual header text, is passed eight bytes at a time, up to the first byte with
  // the high bit set.
  for (std::uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080u) break;
  }
  char32_t cp;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) break;
    i += n;
  }
  return i;
}

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// Appends `cp` (at most U+10FFFF) in UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `s` with each byte that starts no valid sequence replaced by U+FFFD, so that text from
// traffic can always be written as UTF-8. Valid text, the usual case, is copied whole.
inline std::string make_valid_utf8(std::string_view s) {
  std::size_t i = valid_utf8_prefix(s);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.append(s.substr(0, i));
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kelvo::text
