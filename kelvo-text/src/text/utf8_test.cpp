#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::size_t at;
  std::size_t length;  // 0: not valid there
  char32_t cp;
};

TEST(Utf8, LengthBeforeCutCharacterDropsOnlyAnUnfinishedTail) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9", 3},              // whole two-byte character kept
      {"a\xC3", 1},                  // lead byte alone
      {"a\xE2\x82", 1},              // two of three
      {"a\xF0\x9F\x98", 1},          // three of four
      {"a\xF0\x9F\x98\x80", 5},      // whole four-byte character kept
      {"a\x80", 2},                  // a stray continuation byte is not a cut character
      {"\x80\x80\x80\x80", 4},
  };
  for (const auto& [bytes, length] : cases) EXPECT_EQ(kelvo::text::length_before_cut_character(bytes), length) << bytes.size();
}

TEST(Utf8, DecodeTakesOneValidCharacterOrNone) {
  const DecodeCase cases[] = {
      {"ascii", "a", 0, 1, U'a'},
      {"nul", std::string(1, '\0'), 0, 1, 0},
      {"two bytes, lowest", "\xC2\x80", 0, 2, 0x80},
      {"three bytes, lowest", "\xE0\xA0\x80", 0, 3, 0x800},
      {"three bytes, below the surrogates", "\xED\x9F\xBF", 0, 3, 0xD7FF},
      {"three bytes, highest", "\xEF\xBF\xBF", 0, 3, 0xFFFF},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 0, 4, 0x10000},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
      {"inside a text", "x\xC3\xA9y", 1, 2, 0xE9},
      {"stray continuation", "\x80", 0, 0, 0},
      {"cut at the end", "\xE2\x82", 0, 0, 0},
      {"continuation missing", "\xE2\x41\x41", 0, 0, 0},
      {"overlong two", "\xC0\xAF", 0, 0, 0},
      {"overlong three", "\xE0\x80\xAF", 0, 0, 0},
      {"overlong four", "\xF0\x80\x80\xAF", 0, 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0, 0},
      {"lead FF", "\xFF", 0, 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(kelvo::text::decode_utf8(c.bytes, c.at, cp), c.length) << c.name;
    if (c.length) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
  }
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  for (std::uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out = "<";
    kelvo::text::append_utf8(out, cp);
    std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), 1 + want) << std::hex << cp;
    char32_t back = 0;
    EXPECT_EQ(kelvo::text::decode_utf8(out, 1, back), want) << std::hex << cp;
    EXPECT_EQ(static_cast<std::uint32_t>(back), cp);
  }
  std::string euro;
  kelvo::text::append_utf8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

// Valid text comes back whole and is known valid; repair starts at the first bad byte, wherever
// it is, one U+FFFD for each byte that starts no valid sequence.
TEST(Utf8, MakeValidRepairsEachBadByte) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"中文 é 😀", "中文 é 😀"},
      {"\xff", "\xEF\xBF\xBD"},
      {"abc\xc3", "abc\xEF\xBF\xBD"},
      {"é\x80é", "é\xEF\xBF\xBDé"},
      {"ok é \xed\xa0\x80", "ok é \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xf4\x90\x80\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo::text::make_valid_utf8(c.in), c.want) << c.in;
    EXPECT_EQ(kelvo::text::is_valid_utf8(c.in), c.in == c.want) << c.in;
  }
}

// A bad byte or a character cut short is found wherever it falls in a longer text: inside or
// at either end of a run of ASCII, on or off an eight-byte boundary.
TEST(Utf8, ValidPrefixEndsAtTheFirstBadByteAnywhere) {
  const std::string bad[] = {"\xff", "\x80", "\xc3", "\xe2\x82"};
  for (const auto& b : bad) {
    for (std::size_t at = 0; at <= 20; ++at) {
      for (std::size_t after : {0u, 1u, 7u, 9u}) {
        const std::string s = std::string(at, 'a') + b + std::string(after, 'z');
        EXPECT_EQ(kelvo::text::valid_utf8_prefix(s), at) << at << " " << after;
        EXPECT_FALSE(kelvo::text::is_valid_utf8(s));
      }
    }
  }
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string s = std::string(n, 'a') + "é" + std::string(n, 'b');
    EXPECT_EQ(kelvo::text::valid_utf8_prefix(s), s.size()) << n;
  }
}

}  // namespace
