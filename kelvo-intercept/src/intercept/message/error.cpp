#include "intercept/error.h"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace kelvo::intercept {

std::string Error::to_string() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) {
    if (c->message().empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->message();
  }
  return out;
}

bool timed_out(const Error& e) {
  for (const Error* c = &e; c; c = c->cause())
    if (c->io_code() && *c->io_code() == std::errc::timed_out) return true;
  return false;
}

ErrorKind kind_of(const Error& e) {
  for (const Error* c = &e; c; c = c->cause())
    if (c->kind() != ErrorKind::unknown) return c->kind();
  return ErrorKind::unknown;
}

Error stalled(std::string what, std::chrono::milliseconds limit) {
  std::string d = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
  return Error(what + " stalled for " + d, std::make_error_code(std::errc::timed_out));
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(e.to_string()), loc);
}

}  // namespace kelvo::intercept
