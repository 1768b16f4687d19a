#include "intercept/message.h"

namespace intercept {

std::string_view version_text(Version v) {
  switch (v) {
    case Version::http_0_9: return "HTTP/0.9";
    case Version::http_1_0: return "HTTP/1.0";
    case Version::http_1_1: return "HTTP/1.1";
    case Version::http_2: return "HTTP/2.0";
    case Version::http_3: return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

bool response_has_no_body(std::string_view method, unsigned status) {
  if (method == "HEAD") return true;
  if (status < 200 || status == 204 || status == 304) return true;
  return method == "CONNECT" && status < 300;
}

}  // namespace intercept
