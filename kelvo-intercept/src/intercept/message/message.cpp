#include "intercept/message.h"

namespace kelvo::intercept {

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

namespace {

bool icontains(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (iequals(text.substr(i, word.size()), word)) return true;
  return false;
}

}  // namespace

bool wants_close(const Request& req) {
  bool close = req.version != Version::http_1_1;
  for (const auto& f : req.headers) {
    if (f.name != "connection") continue;
    if (icontains(f.value, "close")) close = true;
    if (req.version != Version::http_1_1 && icontains(f.value, "keep-alive")) close = false;
  }
  return close;
}

bool response_has_no_body(std::string_view method, unsigned status) {
  if (method == "HEAD") return true;
  if (status < 200 || status == 204 || status == 304) return true;
  return method == "CONNECT" && status < 300;
}

Response plain_response(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.append("content-type", "text/plain; charset=utf-8");
  r.body = Body::full(std::move(text));
  return r;
}

}  // namespace kelvo::intercept
