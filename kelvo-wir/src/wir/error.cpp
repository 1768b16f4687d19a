#include "wir/error.h"

namespace wir {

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

}  // namespace wir
