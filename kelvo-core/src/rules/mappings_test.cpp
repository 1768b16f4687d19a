#include <gtest/gtest.h>

#include "rules/mappings.h"

namespace kelvo::rules {
namespace {

// What replace_all answers on success: the enabled mappings taken in, 0 included.
using Taken = async::TextResult<std::size_t>;

Mapping https(std::string id, std::string domain, std::string upstream, std::optional<TlsMode> tls,
              bool enabled = true) {
  return Mapping{std::move(id), std::move(domain), std::move(upstream), std::move(tls), enabled};
}
Mapping http(std::string id, std::string domain, std::string upstream) {
  return Mapping{std::move(id), std::move(domain), std::move(upstream), std::nullopt, true};
}
TlsMode pin(std::string fp) { return TlsMode{TlsMode::Mode::Pin, std::move(fp)}; }
const TlsMode kInsecure{TlsMode::Mode::Insecure, {}};

struct FailCase {
  const char* name;
  std::vector<Mapping> list;
  std::string error;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<FailCase> {};

TEST_P(Refused, WithItsTextAndKeepsTheOldTable) {
  MappingTable t;
  ASSERT_EQ(t.replace_all({http("old", "old.example", "http://127.0.0.1:8080")}), Taken(1u));
  auto r = t.replace_all(GetParam().list);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_TRUE(t.contains_domain("old.example"));
  EXPECT_EQ(t.rewrite("http://old.example/x")->uri, "http://127.0.0.1:8080/x");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        FailCase{"Empty", {http("a", "d", "")}, ": empty string"},
        FailCase{"NoScheme", {http("a", "d", "localhost:8080")}, "localhost:8080: missing scheme"},
        FailCase{"NoAuthority", {http("a", "d", "http://")}, "http://: missing authority"},
        FailCase{"BadScheme", {http("a", "d", "ftp://h")}, "ftp://h: scheme must be http/https"},
        FailCase{"BadChar", {http("a", "d", "http://a b")}, "http://a b: invalid uri character"},
        FailCase{"BadPort", {http("a", "d", "http://h:99999")}, "http://h:99999: invalid port"},
        FailCase{"HttpsWithoutTls",
                 {https("a", "x", "https://u.example", pin("AA")), https("b", "y", "https://u.example", std::nullopt)},
                 "https://u.example: https upstream requires tls mode"},
        FailCase{"DuplicateDomain",
                 {http("first", "Api.Example", "http://h"), http("second", "api.EXAMPLE", "http://g")},
                 "domain api.example 在本批映射中重复（id first 与 second）：同一 domain 只能有一条 enabled 映射"},
        FailCase{"PinAndInsecure",
                 {https("a", "x", "https://u.example:1", pin("ab")), https("b", "y", "https://u.example:2", kInsecure)},
                 "上游 host u.example 同时存在 pin 与 insecure 策略：M1 的 TLS 策略按 host 生效（无端口粒度），请统一两条映射的策略或拆分上游 host"},
        // Letter case does not split one host into two policies.
        FailCase{"PinAndInsecureOtherCase",
                 {https("a", "x", "https://U.Example", pin("ab")), https("b", "y", "https://u.example", kInsecure)},
                 "上游 host u.example 同时存在 pin 与 insecure 策略：M1 的 TLS 策略按 host 生效（无端口粒度），请统一两条映射的策略或拆分上游 host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MappingTable, DisabledMappingsAreNotValidatedNorCounted) {
  MappingTable t;
  auto r = t.replace_all({http("a", "d.example", "http://h"), https("b", "D.example", "no uri", std::nullopt, false)});
  EXPECT_EQ(r, Taken(1u));
  EXPECT_EQ(t.replace_all({}), Taken(0u));
  EXPECT_FALSE(t.contains_domain("d.example"));
}

TEST(MappingTable, PoliciesByHost) {
  MappingTable t;
  auto r = t.replace_all({https("a", "a", "https://p.example", pin("ABCDEF")),
                          https("b", "b", "https://p.example:8443", pin("123456")),
                          https("c", "c", "https://[::1]:9443", kInsecure),
                          Mapping{"d", "d", "http://plain.example", pin("ff"), true}});
  ASSERT_EQ(r, Taken(4u));
  auto p = t.policy_for_host("p.example");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, HostPolicy::Kind::Pinned);
  EXPECT_EQ(p->pins, (std::set<std::string>{"123456", "abcdef"}));
  EXPECT_TRUE(t.policy_for_host("P.EXAMPLE"));
  EXPECT_EQ(t.policy_for_host("::1")->kind, HostPolicy::Kind::Insecure);
  EXPECT_FALSE(t.policy_for_host("0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(t.policy_for_host("plain.example"));
}

TEST(MappingTable, RewritesToTheUpstream) {
  MappingTable t;
  ASSERT_TRUE(t.replace_all({http("m1", "Api.Example", "http://127.0.0.1:9000/ignored"),
                             https("m2", "[::1]", "https://up.example", kInsecure)})
                  .has_value());
  auto r = t.rewrite("https://API.example:8443/v1/x?q=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uri, "http://127.0.0.1:9000/v1/x?q=1");
  EXPECT_EQ(r->mapping_id, "m1");
  EXPECT_EQ(t.rewrite("http://api.example")->uri, "http://127.0.0.1:9000/");
  EXPECT_EQ(t.rewrite("http://api.example?q=1")->uri, "http://127.0.0.1:9000/?q=1");
  EXPECT_FALSE(t.rewrite("/v1/x"));
  EXPECT_FALSE(t.rewrite("http://other.example/"));
  EXPECT_EQ(t.rewrite("http://[::1]:80/p")->uri, "https://up.example/p");
  EXPECT_TRUE(t.contains_domain("API.EXAMPLE"));
  EXPECT_FALSE(t.contains_domain("api.example:443"));
}

}  // namespace
}  // namespace kelvo::rules
