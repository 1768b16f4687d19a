#pragma once
// What the framework does to a request before its own forward, beyond what the client does
// for every request (hop-by-hop headers, framing).
#include "intercept/message.h"

namespace kelvo::intercept {

// "cookie" fields joined into one with "; " (HTTP/1.1 allows only one), unless the joined
// value would hold a control character; "host" set to the request's `forward_host`, or else
// removed so that the client derives it from the URI (host, and the port unless it is the
// scheme's default); version HTTP/1.1.
void prepare_forward(Request& req);

// The "cookie" merge alone.
void merge_cookies(Headers& h);

}  // namespace kelvo::intercept
