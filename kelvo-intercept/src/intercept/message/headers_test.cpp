#include "intercept/headers.h"

#include <gtest/gtest.h>

#include <tuple>

namespace kelvo::intercept {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  Headers h;
  h.append_received("X-MiXed", "1");
  h.append("content-type", "text/plain");
  h.append_received("x-mixed", "2");
  EXPECT_EQ(h.get("X-MIXED"), "1");
  EXPECT_EQ(h.get_all("x-mixed"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.count("X-Mixed"), 2u);
  HeaderCase both;
  EXPECT_EQ(wire_name(h.fields()[0], both), "X-MiXed");
  EXPECT_EQ(wire_name(h.fields()[1], both), "Content-Type");  // no known spelling: Title-Case
  EXPECT_EQ(wire_name(h.fields()[0], HeaderCase{.title_case = false, .preserve = false}), "x-mixed");
  EXPECT_EQ(wire_name(h.fields()[0], HeaderCase{.title_case = true, .preserve = false}), "X-Mixed");
}

// Only ASCII letters fold: characters 0x20 apart that are no letters stay apart.
TEST(Headers, IequalsFoldsOnlyLetters) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"content-length", "content-length", true}, {"Content-Length", "content-LENGTH", true},
      {"", "", true}, {"host", "hosts", false}, {"host", "hoSe", false}, {"[", "{", false},
      {"@", "`", false}, {"a]", "A}", false}, {"\xc0", "\xe0", false}};
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(iequals(a, b), same) << a << " / " << b;
    EXPECT_EQ(iequals(b, a), same) << b << " / " << a;
  }
}

TEST(Headers, SetReplacesAllAtTheFirstPlace) {
  Headers h;
  h.append("a", "1");
  h.append_received("Cookie", "x");
  h.append("b", "2");
  h.append("cookie", "y");
  h.set("COOKIE", "x; y");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.fields()[1].spelling, "Cookie");
  EXPECT_EQ(h.fields()[1].value, "x; y");
  h.set("new", "v");
  EXPECT_EQ(h.fields().back().name, "new");
  EXPECT_EQ(h.remove("A"), 1u);
  EXPECT_FALSE(h.contains("a"));
}

TEST(Headers, GroupedListsEachNameOnceInOrderOfFirstAppearance) {
  Headers h;
  h.append("set-cookie", "1");
  h.append("date", "d");
  h.append_received("Set-Cookie", "2");
  auto g = h.grouped();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].name, "set-cookie");
  EXPECT_EQ(g[0].values, (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(g[1].name, "date");
}

TEST(Headers, TitleCase) {
  EXPECT_EQ(title_case("x-forwarded-for"), "X-Forwarded-For");
  EXPECT_EQ(title_case("ETAG"), "Etag");
  EXPECT_EQ(title_case("-a--b"), "-A--B");
}

}  // namespace
}  // namespace kelvo::intercept
