#include "intercept/http1/head.h"

#include <cstring>

#include "intercept/headers.h"

namespace kelvo::intercept {
namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" DIGIT "." DIGIT at the start of `s`.
bool is_version(std::string_view s) {
  return s.size() >= 8 && s.substr(0, 5) == "HTTP/" && is_digit(s[5]) && s[6] == '.' && is_digit(s[7]);
}

// A target is any run of visible bytes (obs-text included); its syntax is checked later.
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool is_method(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}
}  // namespace

std::optional<HeadError> HeadScanner::check_first_line(std::string_view line) {
  if (kind_ == Kind::response) {
    // "HTTP/1.1 200": the library wants the space before the (empty) reason phrase.
    add_reason_ = line.size() == 12 && is_version(line) && line[8] == ' ' && is_digit(line[9]) &&
                  is_digit(line[10]) && is_digit(line[11]);
    return std::nullopt;  // anything else wrong with it is the library's to say
  }
  if (line.size() > limits_.max_request_line) return HeadError{414, "request line too long"};
  HeadError malformed{400, "malformed request line"};
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return malformed;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return malformed;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!is_method(method) || !is_target(target) || version.size() != 8 || !is_version(version)) return malformed;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadError{505, "unsupported HTTP version"};
  return std::nullopt;
}

// Jumps from line end to line end (the search for a byte is much faster than a loop over them).
std::optional<HeadError> HeadScanner::scan(std::string_view input) {
  if (kind_ == Kind::response && !first_seen_) {
    // A status line starts "HTTP/": anything else (a peer speaking another protocol) is judged
    // on its first bytes rather than after the head's time limit.
    constexpr std::string_view kStart = "HTTP/";
    const std::string_view begun = input.substr(0, std::min(input.size(), kStart.size()));
    if (begun != kStart.substr(0, begun.size())) return HeadError{400, "not an HTTP/1 status line"};
  }
  const char* base = input.data();
  while (!done_ && pos_ < input.size()) {
    const void* lf = std::memchr(base + pos_, '\n', input.size() - pos_);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : input.size();
    // A CR is allowed only right before an LF; one that ends the input may have its LF on the way.
    if (const void* cr = std::memchr(base + pos_, '\r', end - pos_)) {
      if (static_cast<std::size_t>(static_cast<const char*>(cr) - base) + 1 < end)
        return HeadError{400, "CR without LF in the head"};
    }
    if (!lf) {
      pos_ = end > pos_ && input[end - 1] == '\r' ? end - 1 : end;
      break;
    }
    pos_ = end;
    const bool crlf = pos_ > line_start_ && input[pos_ - 1] == '\r';
    if (!crlf) bare_lf_ = true;
    std::string_view line = input.substr(line_start_, pos_ - line_start_ - (crlf ? 1 : 0));
    line_start_ = ++pos_;
    if (!first_seen_) {
      if (line.empty() && kind_ == Kind::request) {
        skip_ = line_start_;  // a blank line before a request line is to be ignored
        continue;
      }
      first_seen_ = true;
      if (auto err = check_first_line(line)) return err;
      continue;
    }
    if (line.empty()) {
      done_ = true;
      length_ = pos_;
    }
  }
  if (done_) return std::nullopt;
  if (kind_ == Kind::request && !first_seen_ && input.size() - line_start_ > limits_.max_request_line + 1)
    return HeadError{414, "request line too long"};
  if (input.size() > limits_.max_header_bytes) return HeadError{431, "header too large"};
  return std::nullopt;
}

std::string_view HeadScanner::head(std::string_view input) {
  std::string_view text = input.substr(skip_, length_ - skip_);
  if (!bare_lf_ && !add_reason_) return text;
  rewritten_.clear();
  rewritten_.reserve(text.size() + text.size() / 8 + 2);
  bool first = true;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rewritten_ += line;
    if (first && add_reason_) rewritten_ += ' ';
    rewritten_ += "\r\n";
    first = false;
    text.remove_prefix(lf + 1);
  }
  return rewritten_;
}

}  // namespace kelvo::intercept
