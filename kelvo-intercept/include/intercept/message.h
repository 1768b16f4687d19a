#pragma once
// One request or response as every hook sees it, whatever protocol carried it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intercept/body.h"
#include "intercept/headers.h"
#include "intercept/uri.h"

namespace kelvo::intercept {

enum class Version { http_0_9, http_1_0, http_1_1, http_2, http_3 };

// "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0".
std::string_view version_text(Version v);

struct Request {
  std::string method = "GET";  // as received: methods are text, not an enumeration
  Uri uri;
  Version version = Version::http_1_1;
  Headers headers;
  Body body;
  // How the framework forwards it: the "host" the forwarded request carries (the ":authority"
  // on HTTP/2). Empty: the client's "host" is dropped and derived from the URI.
  std::optional<std::string> forward_host;

  bool is_connect() const { return method == "CONNECT"; }
};

struct Response {
  unsigned status = 200;  // 100 to 999
  std::string reason;     // as received; empty: the standard phrase of the status, if any
  Version version = Version::http_1_1;
  Headers headers;
  Body body;
};

// A short answer of the proxy's own: `status`, "text/plain; charset=utf-8", `text`.
Response plain_response(unsigned status, std::string text);

// True when the client wants the connection closed after `req`: HTTP/1.1 with "close" in its
// "connection" field, or an older version without "keep-alive" there.
bool wants_close(const Request& req);

// True when a response to `method` with `status` carries no body whatever its headers say
// (HEAD, 1xx, 204, 304, and 2xx to CONNECT).
bool response_has_no_body(std::string_view method, unsigned status);

}  // namespace kelvo::intercept
