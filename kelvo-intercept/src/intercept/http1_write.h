#pragma once
// Writing HTTP/1.1 messages: heads in the chosen header case, bodies streamed frame by frame
// in the framing plan_framing chose.
#include <string>
#include <string_view>

#include "intercept/framing.h"
#include "intercept/message.h"
#include "intercept/stream.h"

namespace intercept {

// "METHOD target HTTP/1.1\r\n" and the fields. Fields whose name or value could break the
// message apart (CR, LF, NUL, a name that is not a token) are left out.
std::string request_head(const Request& r, std::string_view target, HeaderCase hc);
// "HTTP/1.1 status reason\r\n" and the fields.
std::string response_head(const Response& r, HeaderCase hc);

struct BodyWrite {
  enum class Outcome { done, body_error, write_error, length_mismatch } outcome = Outcome::done;
  Error error;      // body_error: the body's own error; write_error: the stream's
  bool wrote_any = false;
  bool ok() const { return outcome == Outcome::done; }
};

// Streams `body` to `out` in `framing`; reads the next frame only once the previous one was
// written. Kind::none writes nothing and leaves the body unread.
awaitable<BodyWrite> write_body(Stream& out, Body& body, WriteFraming framing, HeaderCase hc);

}  // namespace intercept
