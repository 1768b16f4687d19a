#pragma once
// Finding where an HTTP/1 head ends in the bytes received, and checking its first line, before
// the HTTP library parses it. Peers end lines with a bare LF and send status lines without a
// reason phrase ("HTTP/1.1 200"); both are accepted here and handed to the library in the form
// it takes (CRLF, "HTTP/1.1 200 "). A CR that is not followed by LF is refused, so a head can
// never be split into lines two ways.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "intercept/limits.h"

namespace kelvo::intercept {

struct HeadError {
  unsigned status = 400;  // 400, 408, 414, 431 or 505; 0: the peer closed or timed out quietly
  std::string message;
  bool timed_out = false;  // the peer went quiet (rather than closing or sending nonsense)
};

// One head, scanned as its bytes arrive.
class HeadScanner {
 public:
  enum class Kind { request, response };
  HeadScanner(Kind kind, const Limits& limits) : kind_(kind), limits_(limits) {}

  // `input` is every byte received so far: what earlier calls saw, then what is new. Returns
  // why the head is refused (a request: 400 for a line that does not parse, 505 for a well
  // formed version other than 1.0 and 1.1, 414 for a request line over the limit, 431 for a
  // head over it); else done() tells whether the head is whole.
  std::optional<HeadError> scan(std::string_view input);
  bool done() const { return done_; }
  // Bytes the head takes in the input, the blank line that ends it included.
  std::size_t length() const { return length_; }
  // The whole head as the library parses it; `input` as given to the last scan.
  std::string_view head(std::string_view input);

 private:
  std::optional<HeadError> check_first_line(std::string_view line);

  Kind kind_;
  Limits limits_;
  std::size_t pos_ = 0;         // next byte to look at
  std::size_t line_start_ = 0;  // where the current line begins
  std::size_t skip_ = 0;        // blank lines before a request line, ignored
  bool first_seen_ = false;
  bool done_ = false;
  std::size_t length_ = 0;
  bool bare_lf_ = false;      // some line ends without CR
  bool add_reason_ = false;   // the status line has no reason phrase
  std::string rewritten_;
};

}  // namespace kelvo::intercept
