#pragma once
// Letter-case helpers shared by the rule tables, the flow filter and masking. Header-only so
// that modules which do not link the rule tables can still use them.
//
// `ascii_*` fold only "A" to "Z"; every other byte compares as itself. `unicode_lower` lower-cases
// every character (U+0130 becomes "i" and a combining dot, as in the full mapping); bytes that
// are not valid UTF-8 are copied unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include <locale.h>
#include <wctype.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include "text/utf8.h"

namespace kelvo::rules::text {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace detail {

inline locale_t utf8_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

}  // namespace detail

inline std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = kelvo::text::decode_utf8(s, i, cp);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else if (locale_t loc = detail::utf8_ctype()) {
      kelvo::text::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace kelvo::rules::text
