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

// Appends the UTF-8 sequence at s[i] (or U+FFFD for an invalid byte); returns the bytes used.
std::size_t append_utf8_at(std::string& out, std::string_view s, std::size_t i) {
  auto n = utf8_seq_len(s, i);
  if (n == 0) {
    out += kReplacement;
    return 1;
  }
  out.append(s.substr(i, n));
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = plain_prefix(s);
  if (i == s.size()) {
    // Most text from traffic needs no escape: quoted and copied in one piece.
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  out.append(s.data(), i);
  while (i < s.size()) {
    // Runs of characters that need no escape go in whole.
    if (std::size_t run = plain_prefix(s.substr(i))) {
      out.append(s.data() + i, run);
      i += run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += append_utf8_at(out, s, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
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
