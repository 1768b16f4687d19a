#include "wir/openstep.h"

#include <cstddef>
#include <string>

#include "text/utf8.h"
#include "wir/plist_guard.h"

namespace kelvo::wir::plist {
namespace {

bool is_bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  ReadResult parse_document() {
    skip_space();
    if (at_end()) return fail("empty property list");
    auto v = parse_value(0);
    if (!v) return read_failure(error_);
    skip_space();
    if (!at_end()) return fail("unexpected text after the root value");
    return ReadResult(async::in_place_value, std::move(*v));
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  ReadResult fail(const std::string& what) {
    set_error(what);
    return read_failure(error_);
  }
  void set_error(const std::string& what) {
    if (error_.empty()) error_ = "OpenStep property list: " + what + " at offset " + std::to_string(i_);
  }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++i_;
      } else if (c == '/' && peek(1) == '*') {
        std::size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  std::optional<Value> parse_value(std::size_t depth) {
    char c = peek();
    if (c == '{' || c == '(') {
      if (depth >= kMaxNesting) {
        set_error("nesting too deep");
        return std::nullopt;
      }
      return c == '{' ? parse_dict(depth + 1) : parse_array(depth + 1);
    }
    if (c == '<') return parse_data();
    if (c == '"' || c == '\'') return as_value(parse_quoted());
    if (is_bare_char(c)) return as_value(parse_bare());
    set_error(at_end() ? "unexpected end" : "unexpected character");
    return std::nullopt;
  }

  static std::optional<Value> as_value(std::optional<std::string> s) {
    if (!s) return std::nullopt;
    return Value(std::move(*s));
  }

  std::optional<std::string> parse_string() {
    char c = peek();
    if (c == '"' || c == '\'') return parse_quoted();
    if (is_bare_char(c)) return parse_bare();
    set_error(at_end() ? "unexpected end" : "expected a string");
    return std::nullopt;
  }

  std::optional<Value> parse_dict(std::size_t depth) {
    ++i_;  // '{'
    Dict d;
    for (;;) {
      skip_space();
      if (peek() == '}') {
        ++i_;
        return Value(std::move(d));
      }
      auto key = parse_string();
      if (!key) return std::nullopt;
      skip_space();
      if (peek() != '=') return missing("'='");
      ++i_;
      skip_space();
      auto value = parse_value(depth);
      if (!value) return std::nullopt;
      skip_space();
      if (peek() != ';') return missing("';'");
      ++i_;
      d.set(std::move(*key), std::move(*value));
    }
  }

  std::optional<Value> parse_array(std::size_t depth) {
    ++i_;  // '('
    Array a;
    skip_space();
    if (peek() == ')') {
      ++i_;
      return Value(std::move(a));
    }
    for (;;) {
      skip_space();
      if (peek() == ')' && !a.empty()) {  // a trailing comma
        ++i_;
        return Value(std::move(a));
      }
      auto value = parse_value(depth);
      if (!value) return std::nullopt;
      a.push_back(std::move(*value));
      skip_space();
      if (peek() == ',') {
        ++i_;
      } else if (peek() == ')') {
        ++i_;
        return Value(std::move(a));
      } else {
        return missing("',' or ')'");
      }
    }
  }

  std::optional<Value> parse_data() {
    ++i_;  // '<'
    Bytes out;
    int high = -1;
    for (;;) {
      skip_space();
      if (at_end()) return missing("'>'");
      char c = peek();
      if (c == '>') {
        if (high >= 0) {
          set_error("odd number of hex digits");
          return std::nullopt;
        }
        ++i_;
        return Value(std::move(out));
      }
      int v = hex_value(c);
      if (v < 0) {
        set_error("bad hex digit in data");
        return std::nullopt;
      }
      ++i_;
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<std::uint8_t>(high << 4 | v));
        high = -1;
      }
    }
  }

  std::optional<std::string> parse_bare() {
    std::size_t start = i_;
    while (!at_end() && is_bare_char(peek())) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  std::optional<std::string> parse_quoted() {
    char quote = peek();
    ++i_;
    std::string out;
    char16_t pending_high = 0;  // a high surrogate waiting for its pair
    auto flush_high = [&] {
      if (pending_high) text::append_utf8(out, U'\uFFFD');
      pending_high = 0;
    };
    for (;;) {
      if (at_end()) {
        set_error("unterminated string");
        return std::nullopt;
      }
      char c = s_[i_++];
      if (c == quote) {
        flush_high();
        return out;
      }
      if (c != '\\') {
        flush_high();
        out += c;
        continue;
      }
      if (at_end()) continue;  // reported as unterminated on the next pass
      char e = s_[i_++];
      if (e == 'U') {
        char32_t unit = 0;
        int digits = 0;
        while (digits < 4 && hex_value(peek()) >= 0) unit = unit * 16 + hex_value(s_[i_++]), ++digits;
        if (digits == 0) {
          flush_high();
          out += 'U';
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
          flush_high();
          pending_high = static_cast<char16_t>(unit);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (pending_high) {
            text::append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
            pending_high = 0;
          } else {
            text::append_utf8(out, U'\uFFFD');
          }
        } else {
          flush_high();
          text::append_utf8(out, unit);
        }
        continue;
      }
      flush_high();
      if (e >= '0' && e <= '7') {
        // Up to three octal digits; values above 0x7F are read as Latin-1 code points.
        char32_t v = e - '0';
        for (int n = 1; n < 3 && peek() >= '0' && peek() <= '7'; ++n) v = v * 8 + (s_[i_++] - '0');
        text::append_utf8(out, v);
        continue;
      }
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += e; break;  // \" \' \\ and any other character stand for themselves
      }
    }
  }

  std::optional<Value> missing(const char* what) {
    set_error(std::string(at_end() ? "unexpected end, expected " : "expected ") + what);
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

ReadResult read_openstep(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace kelvo::wir::plist
