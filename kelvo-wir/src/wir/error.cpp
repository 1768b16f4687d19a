#include "wir/error.h"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace kelvo::wir {

std::string WirError::to_string() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "wir frame too large: " + std::to_string(len_) + " bytes";
    case Kind::Plist:
      return "wir plist error: " + detail_;
    case Kind::Malformed:
      return "wir malformed frame: " + detail_;
  }
  return {};
}

void throw_exception_from_error(const WirError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(e.to_string()), loc);
}

}  // namespace kelvo::wir
