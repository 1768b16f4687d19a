#include "intercept/first_bytes.h"

namespace intercept {

namespace {
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::size_t kPrefaceDecides = 4;  // "PRI "
}  // namespace

FirstBytes classify_first_bytes(std::string_view bytes) {
  if (bytes.empty()) return FirstBytes::need_more;
  const std::size_t n = bytes.size() < kPrefaceDecides ? bytes.size() : kPrefaceDecides;
  if (bytes.substr(0, n) == kHttp2Preface.substr(0, n))
    return n == kPrefaceDecides ? FirstBytes::http2 : FirstBytes::need_more;
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (first == kTlsHandshakeRecord) return FirstBytes::tls;
  if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) return FirstBytes::http1;
  return FirstBytes::other;
}

}  // namespace intercept
