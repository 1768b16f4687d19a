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
  if (avail > max_len_) return FramedLine(async::in_place_error, "max line length exceeded");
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
  FramedLine out = is_valid_utf8(line) ? FramedLine(async::in_place_value, line)
                                        : FramedLine(async::in_place_error, "Unable to decode input as UTF8");
  start_ += consumed;
  scanned_ = 0;
  // Drop consumed bytes once they outweigh what is left, so the buffer stays small.
  if (start_ > buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return out;
}

}  // namespace kelvo::ipc
