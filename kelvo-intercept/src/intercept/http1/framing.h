#pragma once
// How an HTTP/1 message body is delimited: checking what a peer sent (the checks that keep a
// request from being read two ways, which is how requests get smuggled; its target too), and
// choosing how to frame a body that is about to be written.
#include <cstdint>
#include <optional>
#include <string>

#include "intercept/body.h"
#include "intercept/headers.h"
#include "intercept/message.h"

namespace kelvo::intercept {

// Null when the framing headers are sound: at most "chunked" as the only transfer coding, no
// Content-Length beside a Transfer-Encoding, every Content-Length a number and all equal.
// Otherwise what is wrong with them.
std::optional<std::string> check_framing(const Headers& h);
// The same for a request, which in HTTP/1.0 may carry no Transfer-Encoding at all: a 1.0
// server would read its body another way.
std::optional<std::string> check_request_framing(const Headers& h, Version v);
// Null when a request has at most one Host: with two, each could be taken for its target.
std::optional<std::string> check_request_host(const Headers& h);

struct WriteFraming {
  enum class Kind { none, length, chunked, until_close } kind = Kind::none;
  std::uint64_t length = 0;  // Kind::length
};

struct FramingFor {
  bool no_body = false;      // the message can carry no body (HEAD, 1xx, 204, 304, ...)
  bool is_request = false;   // a request without framing headers and body needs none
  bool peer_http11 = true;   // chunked needs an HTTP/1.1 peer
};

// Picks the framing for `body` and makes the headers say it: keeps a Content-Length or a
// chunked Transfer-Encoding that is there, else adds one (Content-Length when the size is
// known); an HTTP/1.0 peer without a length gets a body delimited by closing.
WriteFraming plan_framing(Headers& h, const Body& body, FramingFor f);
// A request that plan_framing writes without any body (its framing "none"): one that can be
// sent again as it is.
bool request_without_body(const Headers& h, const Body& body);

}  // namespace kelvo::intercept
