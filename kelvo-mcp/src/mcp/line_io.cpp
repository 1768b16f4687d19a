#include "mcp/line_io.h"

#include <cerrno>
#include <unistd.h>

namespace kelvo::mcp {
namespace {

constexpr std::size_t kBufferSize = 8192;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    const auto pos = buf_.find('\n', scanned_);
    if (pos != std::string::npos) {
      std::size_t end = pos;
      if (end > 0 && buf_[end - 1] == '\r') --end;
      line.assign(buf_, 0, end);
      buf_.erase(0, pos + 1);
      scanned_ = 0;
      return Status::Line;
    }
    scanned_ = buf_.size();
    if (eof_) {
      if (buf_.empty()) return Status::End;
      line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      return Status::Line;
    }
    char chunk[kBufferSize];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error;
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool write_line(int fd, std::string_view line) { return write_all(fd, line) && write_all(fd, "\n"); }

}  // namespace kelvo::mcp
