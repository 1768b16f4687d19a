#include "ipc/line_framer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::ipc {
namespace {

// Every line and the final error of feeding `input` in chunks of `chunk` bytes, then ending.
std::vector<std::string> frame(std::string_view input, std::size_t max_len, std::size_t chunk = 3) {
  LineFramer f(max_len);
  std::vector<std::string> out;
  auto drain = [&](bool end) {
    for (;;) {
      auto item = end ? f.finish() : f.next();
      if (!item) return true;
      if (item->has_error()) {
        out.push_back("error: " + item->error());
        return false;
      }
      out.push_back(**item);
    }
  };
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    f.feed(input.substr(i, chunk));
    if (!drain(false)) return out;
  }
  drain(true);
  return out;
}

using FramedLines = std::vector<std::string>;

TEST(LineFramer, SplitsAndStrips) {
  EXPECT_EQ(frame("a\nbc\r\n\n  \nlast", 10), (FramedLines{"a", "bc", "", "  ", "last"}));
  EXPECT_EQ(frame("a\r\r\n", 10), (FramedLines{"a\r"}));
  EXPECT_EQ(frame("", 10), FramedLines{});
  EXPECT_EQ(frame("x\n", 10), FramedLines{"x"});
}

TEST(LineFramer, LimitCountsBytesBeforeTheNewline) {
  EXPECT_EQ(frame("12345\n", 5), FramedLines{"12345"});
  EXPECT_EQ(frame("123456\nok\n", 5), FramedLines{"error: max line length exceeded"});
  // The carriage return counts toward the limit.
  EXPECT_EQ(frame("12345\r\n", 5), FramedLines{"error: max line length exceeded"});
  // Reported as soon as too much arrived, without waiting for the newline.
  LineFramer f(5);
  f.feed("123456");
  auto item = f.next();
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->has_error());
  EXPECT_EQ(item->error(), "max line length exceeded");
}

// A line and an error are both texts: a line that reads like an error, or an empty one, is
// still a line, and each fault is an error, never a line holding its text.
TEST(LineFramer, TellsLinesFromErrorsOfTheSameText) {
  struct Case {
    std::string input;
    bool is_line;
    std::string text;
  };
  const Case cases[] = {
      {"max line length exceeded\n", true, "max line length exceeded"},
      {"Unable to decode input as UTF8\n", true, "Unable to decode input as UTF8"},
      {"\n", true, ""},
      {"\r\n", true, ""},
      {std::string(41, 'x'), false, "max line length exceeded"},
      {"\xff\n", false, "Unable to decode input as UTF8"},
  };
  for (const auto& c : cases) {
    LineFramer f(40);
    f.feed(c.input);
    auto item = f.finish();
    ASSERT_TRUE(item) << c.input;
    ASSERT_EQ(item->has_value(), c.is_line) << c.input;
    EXPECT_EQ(c.is_line ? **item : item->error(), c.text) << c.input;
  }
}

TEST(LineFramer, RejectsInvalidUtf8) {
  EXPECT_EQ(frame("ok\n\xff\n", 10), (FramedLines{"ok", "error: Unable to decode input as UTF8"}));
  EXPECT_EQ(frame("\xe4\xb8\xad\n", 10), FramedLines{"\xe4\xb8\xad"});
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80", "\xf5\x80\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace kelvo::ipc
