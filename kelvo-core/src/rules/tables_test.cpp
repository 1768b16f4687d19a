#include <gtest/gtest.h>

#include "rules/breakpoint_rules.h"
#include "rules/decrypt.h"
#include "rules/map_local_rules.h"
#include "rules/rewrite.h"
#include "rules/text_case.h"

namespace kelvo::rules {
namespace {

// A header list like the proxy's: names lower-cased, values of a name kept together.
struct TestHeaders {
  std::vector<std::pair<std::string, std::string>> fields;
  void append(std::string_view n, std::string_view v) { fields.emplace_back(text::ascii_lower(n), v); }
  void set(std::string_view n, std::string_view v) {
    remove(n);
    append(n, v);
  }
  std::size_t remove(std::string_view n) {
    auto name = text::ascii_lower(n);
    return std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  }
};

using Kind = RewriteAction::Kind;
using Ids = std::vector<std::string>;

RewriteAction header(Kind k, std::string name, std::string value = "") {
  RewriteAction a;
  a.kind = k;
  a.name = std::move(name);
  a.value = std::move(value);
  return a;
}
RewriteAction status(std::uint16_t s) {
  RewriteAction a;
  a.kind = Kind::SetStatus;
  a.status = s;
  return a;
}
RewriteAction body(std::string find) {
  RewriteAction a;
  a.kind = Kind::ReplaceResponseBody;
  a.body.find = std::move(find);
  return a;
}
RewriteRule rule(std::string id, std::vector<RewriteAction> actions, bool enabled = true) {
  return RewriteRule{std::move(id), Matcher{"h"}, std::move(actions), enabled};
}

TEST(RewriteList, SwitchedOffChangesNothing) {
  RewriteList l;
  EXPECT_EQ(l.replace_all(false, {rule("r", {header(Kind::SetRequestHeader, "a", "1"), status(500)})}), 1u);
  TestHeaders h;
  EXPECT_TRUE(l.apply_request_headers("h", "/", "GET", h).empty());
  Ids ids;
  EXPECT_EQ(l.apply_response_headers_status("h", "/", "GET", h, 200, ids), 200);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(h.fields.empty());
  EXPECT_TRUE(l.response_body_replaces("h", "/", "GET").empty());
}

TEST(RewriteList, RequestHeaderRulesInOrder) {
  RewriteList l;
  l.replace_all(true, {rule("r1", {header(Kind::SetRequestHeader, "X-A", "1")}),
                       rule("off", {header(Kind::SetRequestHeader, "x-a", "3")}, false),
                       rule("r2", {header(Kind::SetRequestHeader, "x-a", "2")}),
                       rule("r3", {header(Kind::RemoveRequestHeader, "absent")}),
                       rule("r4", {header(Kind::RemoveRequestHeader, "x-b"),
                                   header(Kind::AddRequestHeader, "bad name", "v"),
                                   header(Kind::AddRequestHeader, "x-c", "line\nfeed")}),
                       rule("r5", {header(Kind::AddRequestHeader, "", "v"),
                                   header(Kind::AddRequestHeader, "x:y", "v"),
                                   header(Kind::AddRequestHeader, "x-tab", "a\tb \xC3\xA9")})});
  TestHeaders h{{{"x-b", "1"}, {"x-b", "2"}}};
  EXPECT_EQ(l.apply_request_headers("h", "/", "GET", h), (Ids{"r1", "r2", "r4", "r5"}));
  EXPECT_EQ(h.fields, (std::vector<std::pair<std::string, std::string>>{{"x-a", "2"}, {"x-tab", "a\tb \xC3\xA9"}}));
  EXPECT_TRUE(l.apply_request_headers("other", "/", "GET", h).empty());
}

TEST(RewriteList, SettingTheSameValueCountsAsAChange) {
  RewriteList l;
  l.replace_all(true, {rule("r", {header(Kind::SetRequestHeader, "a", "1")})});
  TestHeaders h{{{"a", "1"}}};
  EXPECT_EQ(l.apply_request_headers("h", "/", "GET", h), Ids{"r"});
}

TEST(RewriteList, ResponseStatusLastWinsAndIdsOnce) {
  RewriteList l;
  l.replace_all(true, {rule("a", {status(404)}), rule("b", {status(418)}),
                       rule("a", {header(Kind::SetResponseHeader, "x", "y")}),
                       rule("req", {header(Kind::SetRequestHeader, "x", "y"), body("f")})});
  TestHeaders h;
  Ids ids{"b"};
  EXPECT_EQ(l.apply_response_headers_status("h", "/", "GET", h, 418, ids), 418);
  EXPECT_EQ(ids, (Ids{"b", "a"}));
  EXPECT_EQ(h.fields.size(), 1u);
}

TEST(RewriteList, BodyReplacesPerRule) {
  RewriteList l;
  l.replace_all(true, {rule("one", {body("x"), header(Kind::SetResponseHeader, "a", "b")}),
                       rule("none", {status(200)}), rule("two", {body("p"), body("q")})});
  auto r = l.response_body_replaces("h", "/", "GET");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "one");
  EXPECT_EQ(r[0].second.size(), 1u);
  EXPECT_EQ(r[1].first, "two");
  EXPECT_EQ(r[1].second[1].find, "q");
}

TEST(RewriteList, PatternsCompiledOnceWhenTheTableIsReplaced) {
  auto regex = [](std::string find) {
    RewriteAction a = body(std::move(find));
    a.body.regex = true;
    return a;
  };
  RewriteList l;
  l.replace_all(true, {rule("r", {regex("a+"), regex("("), body("(")})});
  auto first = l.response_body_replaces("h", "/", "GET");
  auto second = l.response_body_replaces("h", "/", "GET");
  ASSERT_EQ(first.size(), 1u);
  const auto& got = first[0].second;
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].compiled);
  EXPECT_EQ(got[0].compiled, second[0].second[0].compiled);  // the same compiled form each time
  EXPECT_EQ(got[0].compiled, l.rules()[0].actions[0].body.compiled);
  EXPECT_FALSE(got[1].compiled);  // does not compile: skipped
  EXPECT_FALSE(got[2].compiled);  // literal

  l.replace_all(true, {rule("r", {regex("a+")})});
  EXPECT_NE(l.response_body_replaces("h", "/", "GET")[0].second[0].compiled, got[0].compiled);
}

TEST(MapLocalList, FirstEnabledMatchWins) {
  MapLocalList l;
  std::vector<MapLocalRule> rules = {{"off", Matcher{"h"}, "/a", 200, std::nullopt, false},
                                     {"first", Matcher{"h"}, "/b", 201, std::nullopt, true},
                                     {"second", Matcher{"h"}, "/c", 202, std::nullopt, true}};
  EXPECT_EQ(l.replace_all(true, rules), 3u);
  EXPECT_EQ(l.find("h", "/", "GET")->id, "first");
  EXPECT_FALSE(l.find("g", "/", "GET"));
  l.replace_all(false, rules);
  EXPECT_FALSE(l.find("h", "/", "GET"));
}

TEST(BreakpointList, RequestAndResponseSeparately) {
  BreakpointList l;
  EXPECT_FALSE(l.wants_request_break("h", "/", "GET"));
  l.replace_all(true, {{"b", Matcher{"h"}, true, false, true}, {"off", Matcher{"h"}, true, true, false}});
  EXPECT_TRUE(l.wants_request_break("h", "/", "GET"));
  EXPECT_FALSE(l.wants_response_break("h", "/", "GET"));
  l.replace_all(false, {{"b", Matcher{"h"}, true, true, true}});
  EXPECT_FALSE(l.wants_request_break("h", "/", "GET"));
}

TEST(DecryptList, LowerCasedDistinctHosts) {
  DecryptList d;
  EXPECT_EQ(d.replace_all({"A.example", "a.example", "b.example", ""}), 3u);
  EXPECT_EQ(d.hosts(), (std::vector<std::string>{"", "a.example", "b.example"}));
  EXPECT_TRUE(d.contains("A.EXAMPLE"));
  EXPECT_FALSE(d.contains("a.example:443"));
  EXPECT_FALSE(d.contains("x.a.example"));
  EXPECT_EQ(d.replace_all({"\xC3\x84.example"}), 1u);
  EXPECT_TRUE(d.contains("\xC3\xA4.EXAMPLE"));
}

}  // namespace
}  // namespace kelvo::rules
