#pragma once
// The text of OpenSSL's error queue for messages.
#include <string>
#include <string_view>

namespace kelvo::intercept {

// "what: reason" for the first error in the queue ("what" alone when it is empty); clears the queue.
std::string openssl_error_text(std::string_view what);

}  // namespace kelvo::intercept
