#include "intercept/openssl_error.h"

#include <openssl/err.h>

namespace kelvo::intercept {

std::string openssl_error_text(std::string_view what) {
  std::string s(what);
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  ERR_clear_error();
  return s;
}

}  // namespace kelvo::intercept
