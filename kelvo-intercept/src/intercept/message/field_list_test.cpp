#include "intercept/field_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::intercept {
namespace {

TEST(FieldList, TrimsOnlySpacesAndTabs) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  gzip\t", "gzip"}, {"\t \t", ""}, {"", ""}, {"a b", "a b"}, {"\r\nx\v", "\r\nx\v"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ows(c.in), c.want) << c.in;
}

TEST(FieldList, ElementsInOrderWithEmptyOnesUntilTheCallerStops) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  } cases[] = {
      {"a, b ,\tc", {"a", "b", "c"}},
      {"", {""}},
      {"a,,b,", {"a", "", "b", ""}},
      {" , ", {"", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    EXPECT_FALSE(any_list_element(c.list, [&](std::string_view e) {
      seen.emplace_back(e);
      return false;
    }));
    EXPECT_EQ(seen, c.want) << c.list;
  }
  std::vector<std::string> seen;
  EXPECT_TRUE(any_list_element("a, stop, c", [&](std::string_view e) {
    seen.emplace_back(e);
    return e == "stop";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

TEST(FieldList, TokensCompareWithoutCase) {
  struct Case {
    std::string_view list, token;
    bool want;
  } cases[] = {
      {"keep-alive, Upgrade", "upgrade", true}, {"UPGRADE", "upgrade", true}, {"upgrade2", "upgrade", false},
      {"", "upgrade", false},                   {"up grade", "upgrade", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lists_token(c.list, c.token), c.want) << c.list;
}

}  // namespace
}  // namespace kelvo::intercept
