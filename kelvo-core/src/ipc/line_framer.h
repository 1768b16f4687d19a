#pragma once
// Splits a byte stream into request lines: a line ends at "\n", a "\r" right before it is
// removed, a last line without "\n" counts at the end of input. A line may hold at most
// `max_len` bytes before its newline and must be UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "async/result.h"
#include "text/utf8.h"

namespace kelvo::ipc {

inline constexpr std::size_t kMaxLineBytes = 8388608;

// A line, or the error after which the stream is unusable. Both sides are strings, so each is
// built with async::in_place_value or async::in_place_error.
using FramedLine = async::TextResult<std::string>;

class LineFramer {
 public:
  explicit LineFramer(std::size_t max_len = kMaxLineBytes) : max_len_(max_len) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }

  // The next complete line or the error; nothing while more input is needed.
  std::optional<FramedLine> next();
  // At the end of input: the last unterminated non-empty line, if any.
  std::optional<FramedLine> finish();

 private:
  FramedLine take(std::size_t len, std::size_t consumed);

  std::size_t max_len_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes of the current line known to hold no "\n"
};

using kelvo::text::is_valid_utf8;

}  // namespace kelvo::ipc
