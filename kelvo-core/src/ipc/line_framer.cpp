#include "ipc/line_framer.h"

#include <algorithm>
#include <cstring>

namespace kelvo::ipc {

std::optional<FramedLine> LineFramer::next() {
  std::size_t avail = buf_.size() - start_;
  // A newline may stand at most at offset max_len; look no further than that.
  std::size_t limit = std::min(avail, max_len_ + 1);
  if (scanned_ < limit) {
    const char* base = buf_.data() + start_;
    const void* nl = std::memchr(base + scanned_, '\n', limit - scanned_);
    if (nl) {
      auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      return take(len, len + 1);
    }
    scanned_ = limit;
  }
  if (avail > max_len_) return FramedLine(kasync::in_place_error, "max line length exceeded");
  return std::nullopt;
}

std::optional<FramedLine> LineFramer::finish() {
  if (auto line = next()) return line;
  std::size_t avail = buf_.size() - start_;
  if (avail == 0) return std::nullopt;
  return take(avail, avail);
}

FramedLine LineFramer::take(std::size_t len, std::size_t consumed) {
  std::string_view line(buf_.data() + start_, len);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  FramedLine out = is_valid_utf8(line) ? FramedLine(kasync::in_place_value, line)
                                        : FramedLine(kasync::in_place_error, "Unable to decode input as UTF8");
  start_ += consumed;
  scanned_ = 0;
  // Drop consumed bytes once they outweigh what is left, so the buffer stays small.
  if (start_ > buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

}  // namespace kelvo::ipc
