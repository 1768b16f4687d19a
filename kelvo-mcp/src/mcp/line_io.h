#pragma once
// Blocking line input and output on the agent host's pipes. Only one request is handled at
// a time, so nothing else waits on the thread while it blocks here.
#include <string>
#include <string_view>

namespace kelvo::mcp {

class LineReader {
 public:
  enum class Status { Line, End, Error };
  explicit LineReader(int fd) : fd_(fd) {}
  // A line without its LF (and a CR right before it); the last one may lack the LF.
  Status next(std::string& line);

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// Writes the line and one LF; false when the output failed (or accepted nothing).
bool write_line(int fd, std::string_view line);

}  // namespace kelvo::mcp
