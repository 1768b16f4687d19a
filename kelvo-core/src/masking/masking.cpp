#include "masking/masking.h"

#include <array>
#include <optional>
#include <vector>

#include "masking/credential_names.h"
#include "rules/text_case.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace kelvo::masking {
namespace {

constexpr std::string_view kShortMask = "*** (masked by Kelvo)";

// Masked as exact names besides the word rule; "code" is masked only as a parameter, where
// it is an authorization code, not as a JSON member, where it is mostly an error code.
constexpr std::array<std::string_view, 8> kParamNames = {
    "code", "token", "apikey", "api_key", "id_token", "access_token", "refresh_token", "session_token"};

constexpr std::array<std::string_view, 10> kHeaderNames = {
    "cookie",         "set-cookie",      "authorization",  "proxy-authorization", "api-key",
    "x-api-key",      "x-auth-token",    "x-access-token", "x-refresh-token",     "x-session-token"};

// One character at s[i]: its code point and byte length. A byte that starts no valid UTF-8
// sequence counts as a character of its own that is not white space.
std::size_t char_at(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t n = kelvo::text::decode_utf8(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

// Byte offsets of each character of s.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    char32_t cp;
    i += char_at(s, i, cp);
  }
  return out;
}

std::string_view trim_white(std::string_view s) {
  auto starts = char_starts(s);
  auto white_at = [&](std::size_t k) {
    char32_t cp;
    char_at(s, starts[k], cp);
    return kelvo::text::is_white_space(cp);
  };
  std::size_t b = 0, e = starts.size();
  while (b < e && white_at(b)) ++b;
  while (e > b && white_at(e - 1)) --e;
  std::size_t from = b < starts.size() ? starts[b] : s.size();
  std::size_t to = e < starts.size() ? starts[e] : s.size();
  return s.substr(from, to - from);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a URL inside free text ends: white space or one of these characters.
bool ends_url(char32_t c) {
  return kelvo::text::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == ',' || c == '>' || c == '`';
}

bool starts_with_ascii_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && rules::text::ascii_iequal(s.substr(at, prefix.size()), prefix);
}

std::string masked_form(std::string_view scheme, std::string_view secret) {
  auto starts = char_starts(secret);
  const std::size_t n = starts.size();
  if (n < 13) return std::string(kShortMask);
  std::string out;
  if (!scheme.empty()) {
    out.append(scheme);
    out += ' ';
  }
  out.append(secret.substr(0, starts[4]));
  out += "\xE2\x80\xA6";  // U+2026
  out.append(secret.substr(starts[n - 4]));
  out += " (len " + std::to_string(n) + ", masked by Kelvo)";
  return out;
}

// "name=value" with the value masked when the name is a credential; anything else as it is.
void append_masked_pair(std::string& out, std::string_view piece) {
  auto eq = piece.find('=');
  if (eq != std::string_view::npos && is_masked_param(piece.substr(0, eq))) {
    out.append(piece.substr(0, eq + 1));
    out += mask_value(piece.substr(eq + 1));
  } else {
    out.append(piece);
  }
}

}  // namespace

std::string mask_value(std::string_view value) {
  std::string_view trimmed = trim_white(value);
  std::string_view scheme;
  std::string_view secret = trimmed;
  auto space = trimmed.find(' ');
  if (space != std::string_view::npos && space > 0) {
    std::string_view word = trimmed.substr(0, space);
    bool letters = true;
    for (char c : word) letters = letters && is_ascii_letter(c);
    if (letters) {
      scheme = word;
      secret = trim_white(trimmed.substr(space + 1));
    }
  }
  return masked_form(scheme, secret);
}

std::string mask_secret(std::string_view value) { return masked_form({}, trim_white(value)); }

bool is_masked_param(std::string_view name) {
  std::string decoded;
  decoded.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      int hi = hex_digit(name[i + 1]);
      int lo = hex_digit(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += name[i];
  }
  std::string lower = rules::text::unicode_lower(decoded);
  // Invalid UTF-8 would have become U+FFFD, which matches no name either way.
  for (auto n : kParamNames) {
    if (lower == n) return true;
  }
  return is_credential_name(decoded);
}

std::string mask_pairs(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  std::size_t start = 0;
  for (;;) {
    auto amp = query.find('&', start);
    append_masked_pair(out, query.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string mask_path_params(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    std::size_t semi = segment.find(';');
    out.append(segment.substr(0, semi));
    while (semi != std::string_view::npos) {
      const auto next = segment.find(';', semi + 1);
      out += ';';
      append_masked_pair(out, segment.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
      semi = next;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string mask_url_query(std::string_view url) {
  std::string text(url);
  auto sep = text.find("://");
  if (sep != std::string::npos) {
    std::size_t auth_begin = sep + 3;
    std::size_t auth_end = text.find_first_of("/?#", auth_begin);
    if (auth_end == std::string::npos) auth_end = text.size();
    std::string_view authority(text.data() + auth_begin, auth_end - auth_begin);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) text.replace(auth_begin, at, "***");
  }
  std::string_view main = text;
  std::optional<std::string_view> fragment;
  if (auto hash = main.find('#'); hash != std::string_view::npos) {
    fragment = main.substr(hash + 1);
    main = main.substr(0, hash);
  }
  std::string out;
  out.reserve(text.size());
  const auto q = main.find('?');
  out += mask_path_params(main.substr(0, q));
  if (q != std::string_view::npos) {
    out += '?';
    out += mask_pairs(main.substr(q + 1));
  }
  if (fragment) {
    out += '#';
    out += mask_pairs(*fragment);
  }
  return out;
}

bool is_masked_header(std::string_view name) {
  for (auto n : kHeaderNames) {
    if (rules::text::ascii_iequal(name, n)) return true;
  }
  // The CORS headers name other headers and hold flags (Access-Control-Allow-Credentials: true).
  if (starts_with_ascii_ci(name, 0, "access-control-")) return false;
  return is_credential_name(name);
}

std::string mask_header_value(std::string_view name, std::string_view value) {
  return is_masked_header(name) ? mask_value(value) : std::string(value);
}

HeaderPairs mask_headers(const HeaderPairs& headers) {
  HeaderPairs out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (rules::text::ascii_iequal(name, "location") || rules::text::ascii_iequal(name, "referer")) {
      out.emplace_back(name, mask_url_query(value));
    } else {
      out.emplace_back(name, mask_header_value(name, value));
    }
  }
  return out;
}

std::string mask_embedded_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = pos; i < text.size(); ++i) {
      if (starts_with_ascii_ci(text, i, "https://") || starts_with_ascii_ci(text, i, "http://")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    std::size_t end = found;
    while (end < text.size()) {
      char32_t cp;
      std::size_t n = char_at(text, end, cp);
      if (ends_url(cp)) break;
      end += n;
    }
    out += mask_url_query(text.substr(found, end - found));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_error_message(std::string_view text) { return mask_embedded_urls(text); }

}  // namespace kelvo::masking
