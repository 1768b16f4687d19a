#include <gtest/gtest.h>

#include "rules/matcher.h"

namespace kelvo::rules {
namespace {

struct Case {
  const char* name;
  Matcher m;
  const char* host;
  const char* path;
  const char* method;
  bool expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MatcherCases : public ::testing::TestWithParam<Case> {};

TEST_P(MatcherCases, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(c.m.matches(c.host, c.path, c.method), c.expected);
}

Matcher host_only(std::string h) { return Matcher{std::move(h)}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MatcherCases,
    ::testing::Values(
        Case{"HostAnyCase", host_only("api.example"), "API.Example", "/x", "POST", true},
        Case{"DefaultPrefixNeedsSlash", host_only("h"), "h", "x", "GET", false},
        Case{"HostWithPort", host_only("h"), "h:443", "/", "GET", false},
        Case{"HostTrailingDot", host_only("h"), "h.", "/", "GET", false},
        Case{"EmptyPrefixMatchesEmptyPath", Matcher{"h", ""}, "h", "", "GET", true},
        Case{"PrefixCaseCounts", Matcher{"h", "/API"}, "h", "/api/v1", "GET", false},
        Case{"PrefixMatches", Matcher{"h", "/api"}, "h", "/api/v1", "GET", true},
        Case{"PathShorterThanPrefix", Matcher{"h", "/api"}, "h", "/ap", "GET", false},
        Case{"LowerMethodMatchesUpper", Matcher{"h", "/", "get"}, "h", "/", "GET", true},
        Case{"MethodWhole", Matcher{"h", "/", "GET"}, "h", "/", "GETX", false},
        Case{"NonAsciiSameCase", host_only("b\xC3\xA4r"), "b\xC3\xA4r", "/", "GET", true},
        Case{"NonAsciiOtherCase", host_only("b\xC3\xA4r"), "B\xC3\x84R", "/", "GET", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::rules
