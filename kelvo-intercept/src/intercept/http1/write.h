#pragma once
// Writing HTTP/1.1 messages: heads in the chosen header case, bodies streamed frame by frame
// in the framing plan_framing chose.
#include <chrono>
#include <string>
#include <string_view>

#include "intercept/http1/framing.h"
#include "intercept/http1/head.h"
#include "intercept/message.h"
#include "intercept/stream.h"

namespace kelvo::intercept {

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

// Writes `head`, then streams `body` to `out` in `framing`, reading the next frame only once the
// previous one was written. A body of known length up to 64 KiB goes out with the head in one
// write; a streaming one never holds the head back. Kind::none leaves the body unread.
// An error writing the head is reported as write_error with nothing written. A write that
// takes longer than `write_stall` (the peer took too little of it) fails with timed_out.
awaitable<BodyWrite> write_message(Stream& out, std::string_view head, Body& body, WriteFraming framing, HeaderCase hc,
                                   std::chrono::milliseconds write_stall = std::chrono::milliseconds::max());

// Answers a head that was refused (`err.status` 400, 408, 414, 431 or 505) with a short plain
// text and "connection: close", then half-closes: nothing more is read from such a peer.
awaitable<void> write_head_error(Stream& out, const HeadError& err);

}  // namespace kelvo::intercept
