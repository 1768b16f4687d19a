#include "text/white_space.h"

#include <gtest/gtest.h>

namespace {

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                     U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(kelvo::text::is_white_space(c)) << static_cast<unsigned>(c);
  // Neighbours of the ranges, and the zero-width characters that are not White_Space.
  for (char32_t c : {U'\b', U'\u000E', U'a', U'\u0084', U'\u1FFF', U'\u200B', U'\u2027', U'\u202A',
                     U'\uFEFF', U'\u3001'})
    EXPECT_FALSE(kelvo::text::is_white_space(c)) << static_cast<unsigned>(c);
}

}  // namespace
