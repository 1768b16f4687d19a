#include "body/replace.h"

#include <gtest/gtest.h>

namespace kelvo::body {
namespace {

rules::BodyReplace lit(std::string find, std::string replace, bool all = true) { return {std::move(find), std::move(replace), false, all, nullptr}; }
rules::BodyReplace re(std::string find, std::string replace, bool all = true) {
  rules::BodyReplace r{std::move(find), std::move(replace), true, all, nullptr};
  rules::compile_pattern(r);
  return r;
}

TEST(ApplyBodyReplaces, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<rules::BodyReplace> replaces;
    std::string want;
    std::size_t count;
  } cases[] = {
      {"literal all", "banana", {lit("a", "b")}, "bbnbnb", 3},
      {"literal first", "banana", {lit("a", "b", false)}, "bbnana", 1},
      {"literal no overlap", "aaaa", {lit("aa", "x")}, "xx", 2},
      {"literal dollar is literal", "price", {lit("price", "$1 $$")}, "$1 $$", 1},
      {"no match", "banana", {lit("z", "y")}, "banana", 0},
      {"empty find skipped", "banana", {lit("", "x"), re("", "x")}, "banana", 0},
      {"in order on the result", "abc", {lit("a", "b"), lit("bb", "X")}, "Xc", 2},
      {"regex groups in brackets", "run 1 and 22", {re("(\\d+)", "[$1]")}, "run [1] and [22]", 2},
      {"regex first only", "1 22", {re("\\d+", "#", false)}, "# 22", 1},
      {"invalid pattern skipped, later ones apply", "a(b", {re("(", "x"), lit("b", "c")}, "a(c", 1},
      {"named group", "2024-05", {re("(?P<y>\\d{4})-(?P<m>\\d\\d)", "$m/$y")}, "05/2024", 1},
      {"braces end the name", "ab", {re("(a)", "${1}x")}, "axb", 1},
      {"name runs over letters", "ab", {re("(a)", "$1x")}, "b", 1},
      {"double dollar", "ab", {re("a", "$$")}, "$b", 1},
      {"unknown group is empty", "ab", {re("a", "<$2$nope${zz}>")}, "<>b", 1},
      {"group not taking part is empty", "b", {re("(a)|(b)", "[$1|$2]")}, "[|b]", 1},
      {"stray dollars kept", "a", {re("a", "$-$")}, "$-$", 1},
      {"unclosed brace kept", "a", {re("(a)", "${1")}, "${1", 1},
      {"whole match as group 0", "ab", {re("a|b", "<$0>")}, "<a><b>", 2},
      {"empty matches counted", "abc", {re("x*", "-")}, "-a-b-c-", 4},
      {"no empty match at a match end", "baaac", {re("a*", "-")}, "-b-c-", 3},
      {"empty match steps whole characters", "\xc3\xa9", {re("x*", "-")}, "-\xc3\xa9-", 2},
      {"anchors", "aXa", {re("^a", "B")}, "BXa", 1},
  };
  for (const auto& c : cases) {
    auto got = apply_body_replaces(c.body, c.replaces);
    EXPECT_EQ(got.body, c.want) << c.name;
    EXPECT_EQ(got.count, c.count) << c.name;
  }
}

TEST(ApplyBodyReplaces, BytesOutsideMatchesPassUnchanged) {
  const std::string bin = std::string("\xff\xfe\x00", 3) + "token=abc;" + "\x80\xc3(\xed\xa0\x80";
  struct Case {
    const char* name;
    rules::BodyReplace r;
    std::string want;
    std::size_t count;
  } cases[] = {
      {"no match", lit("zzz", "y"), bin, 0},
      {"literal", lit("abc", "XYZ"), std::string("\xff\xfe\x00", 3) + "token=XYZ;" + "\x80\xc3(\xed\xa0\x80", 1},
      {"regex", re("token=(\\w+)", "t=$1"), std::string("\xff\xfe\x00", 3) + "t=abc;" + "\x80\xc3(\xed\xa0\x80", 1},
      {"regex no match", re("nothing here", "x"), bin, 0},
  };
  for (const auto& c : cases) {
    auto got = apply_body_replaces(bin, {c.r});
    EXPECT_TRUE(got.body == c.want) << c.name;
    EXPECT_EQ(got.count, c.count) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::body
