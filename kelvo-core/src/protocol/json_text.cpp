#include "protocol/json_text.h"

#include <array>
#include <cstring>

#include "text/utf8.h"

namespace kelvo::protocol {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  char32_t cp;
  return text::decode_utf8(s, i, cp);
}

// Bytes that go into a JSON string as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainJson = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Length of the run of plain bytes at the start of `s`.
std::size_t plain_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && kPlainJson[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

char* write_json_string(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of characters that need no escape go in whole.
    if (std::size_t run = plain_prefix(s.substr(i))) {
      std::memcpy(p, s.data() + i, run);
      p += run;
      i += run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A valid UTF-8 sequence as it is; an invalid byte as U+FFFD.
      const std::size_t n = utf8_seq_len(s, i);
      const std::string_view piece = n ? s.substr(i, n) : kReplacement;
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
      i += n ? n : 1;
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default:  // the other control characters (every other ASCII byte is plain)
        std::memcpy(p, "u00", 3);
        p[3] = kHex[c >> 4];
        p[4] = kHex[c & 0xF];
        p += 5;
    }
    ++i;
  }
  *p++ = '"';
  return p;
}

void append_json_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  if (plain_prefix(s) == s.size()) {
    // Most text from traffic needs no escape: quoted and copied in one piece.
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.resize(at + json_string_bound(s.size()));
  char* end = write_json_string(out.data() + at, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json(std::string& out, const nlohmann::json& v) { out += dump(v); }

}  // namespace kelvo::protocol
