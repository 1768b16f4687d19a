#include "protocol/base64.h"

#include <gtest/gtest.h>

using namespace kelvo;

TEST(Base64, RoundTrip) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto d = protocol::base64_decode(protocol::base64_encode(s));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(protocol::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(protocol::base64_encode("fo"), "Zm8=");
}

TEST(Base64, StrictErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm8", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    auto d = protocol::base64_decode(c.text);
    EXPECT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
}
