#include "intercept/accept/first_bytes.h"

#include <gtest/gtest.h>

namespace kelvo::intercept {
namespace {

TEST(FirstBytes, TellsTheProtocolFromTheOpeningBytes) {
  struct Case {
    std::string_view bytes;
    FirstBytes want;
  };
  const Case cases[] = {
      {"P", FirstBytes::need_more},
      {"PR", FirstBytes::need_more},
      {"PRI", FirstBytes::need_more},
      {"PRI ", FirstBytes::http2},
      {kHttp2Preface, FirstBytes::http2},
      {"PRIX / HTTP/1.1\r\n", FirstBytes::http1},  // a method that merely begins like the preface
      {"POST / HTTP/1.1\r\n", FirstBytes::http1},
      {"PUT", FirstBytes::http1},
      {"get / HTTP/1.1\r\n", FirstBytes::http1},
      {std::string_view("\x16\x03\x01\x02\x00", 5), FirstBytes::tls},
      {std::string_view("\x00\x01", 2), FirstBytes::other},
      {"\r\nGET / HTTP/1.1\r\n", FirstBytes::other},
      {"", FirstBytes::need_more},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_first_bytes(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace kelvo::intercept
