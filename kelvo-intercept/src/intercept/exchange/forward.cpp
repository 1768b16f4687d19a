#include "intercept/forward.h"

namespace kelvo::intercept {
namespace {
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}
}  // namespace

void merge_cookies(Headers& h) {
  if (h.count("cookie") < 2) return;  // the usual case, found without gathering the values
  auto values = h.get_all("cookie");
  std::string joined;
  for (auto v : values) {
    if (!joined.empty()) joined += "; ";
    joined += v;
  }
  if (has_control(joined)) return;
  h.set("cookie", joined);
}

void prepare_forward(Request& req) {
  merge_cookies(req.headers);
  if (req.forward_host)
    req.headers.set("host", *req.forward_host);
  else
    req.headers.remove("host");
  req.version = Version::http_1_1;
}

}  // namespace kelvo::intercept
