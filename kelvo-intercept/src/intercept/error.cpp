#include "intercept/error.h"

namespace intercept {

std::string Error::to_string() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) {
    if (c->message().empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace intercept
