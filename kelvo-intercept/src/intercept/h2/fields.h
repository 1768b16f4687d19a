#pragma once
// Header fields between the shared message model and HTTP/2: names lower case, no
// connection-specific fields, nothing that could not travel in a field.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "intercept/headers.h"
#include "intercept/message.h"

namespace kelvo::intercept {

// Fields as nghttp2 takes them, with the bytes they point into (nghttp2 copies them when
// a frame is submitted, so the list only has to outlive the submit call).
class NvList {
 public:
  void add(std::string_view name, std::string_view value);
  // Every field of `h` that HTTP/2 may carry, names in lower case.
  void add_fields(const Headers& h);
  const nghttp2_nv* data() const { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  std::deque<std::string> bytes_;
  std::vector<nghttp2_nv> nv_;
};

// Whether a field may go out on HTTP/2: not connection-specific ("connection", "keep-alive",
// "proxy-connection", "transfer-encoding", "upgrade", "host" goes as ":authority", "te" other
// than "trailers"), a token name, a value without CR, LF or NUL.
bool h2_may_send(std::string_view name, std::string_view value);

// ":status" and the response's fields.
NvList response_fields(const Response& r);
// Trailer fields (no pseudo-headers).
NvList trailer_fields(const Headers& h);
// ":method", ":scheme", ":authority", ":path" (only ":method" and ":authority" for CONNECT)
// and the request's fields.
NvList request_fields(const Request& r, std::string_view authority);

// The pseudo-header fields of a received request.
struct RequestPseudo {
  std::string method, scheme, authority, path;
};
// Takes one received field of a request head: a pseudo-header into `pseudo`, any other field
// into `headers` as received. nghttp2 has checked names and values already.
void take_request_field(std::string_view name, std::string_view value, RequestPseudo& pseudo, Headers& headers);
// The request as the shared model holds it: an absolute URI from ":scheme", ":authority" (or
// the "host" field) and ":path"; CONNECT has the authority alone.
Request request_from_fields(RequestPseudo pseudo, Headers headers);

}  // namespace kelvo::intercept
