#include "json_read/json_read.h"

#include <gtest/gtest.h>

namespace kelvo::json_read {
namespace {

struct Sample {
  std::uint64_t id = 0;
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<HeaderPair> headers;
  std::optional<std::uint64_t> limit;
};

const Reader<Sample>& sample_reader() {
  static const auto r = Reader<Sample>("Sample")
                            .required("id", &Sample::id)
                            .required("name", &Sample::name)
                            .defaulted("port", &Sample::port)
                            .optional("note", &Sample::note)
                            .defaulted("flag", &Sample::flag)
                            .defaulted("headers", &Sample::headers)
                            .optional("limit", &Sample::limit);
  return r;
}

struct Inner {
  std::string host;
};
struct Outer {
  std::vector<Inner> inners;
  std::optional<Inner> extra;
};

const Reader<Inner>& inner_reader() {
  static const auto r = Reader<Inner>("Inner").required("host", &Inner::host);
  return r;
}
const Reader<Outer>& outer_reader() {
  static const auto r = Reader<Outer>("Outer")
                            .required("inners", &Outer::inners, each(inner_reader()))
                            .optional("extra", &Outer::extra, inner_reader());
  return r;
}

struct ErrorCase {
  const char* params;
  const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.params; }

class SampleErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SampleErrors, GivesTheDescription) {
  auto r = sample_reader().read(Json::parse(GetParam().params));
  ASSERT_FALSE(r) << GetParam().params;
  EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SampleErrors,
    ::testing::Values(
        ErrorCase{"null", "invalid type: null, expected struct Sample"},
        ErrorCase{"true", "invalid type: boolean `true`, expected struct Sample"},
        ErrorCase{"5", "invalid type: integer `5`, expected struct Sample"},
        ErrorCase{"\"x\"", "invalid type: string \"x\", expected struct Sample"},
        ErrorCase{"{}", "missing field `id`"},
        ErrorCase{R"({"id":1})", "missing field `name`"},
        ErrorCase{R"({"Id":1,"name":"a"})", "missing field `id`"},
        ErrorCase{R"({"id":"7","name":"a"})", "invalid type: string \"7\", expected u64"},
        ErrorCase{R"({"id":7.0,"name":"a"})", "invalid type: floating point `7.0`, expected u64"},
        ErrorCase{R"({"id":1e2,"name":"a"})", "invalid type: floating point `100.0`, expected u64"},
        ErrorCase{R"({"id":1.5,"name":"a"})", "invalid type: floating point `1.5`, expected u64"},
        ErrorCase{R"({"id":18446744073709551616,"name":"a"})",
                  "invalid type: floating point `18446744073709552000.0`, expected u64"},
        ErrorCase{R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u64"},
        ErrorCase{R"({"id":null,"name":"a"})", "invalid type: null, expected u64"},
        ErrorCase{R"({"id":1,"name":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"id":1,"name":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
        ErrorCase{R"({"id":1,"name":"a","port":null})", "invalid type: null, expected u16"},
        ErrorCase{R"({"id":1,"name":"a","flag":null})", "invalid type: null, expected a boolean"},
        ErrorCase{R"({"id":1,"name":"a","flag":1})", "invalid type: integer `1`, expected a boolean"},
        ErrorCase{R"({"id":1,"name":"a","note":false})", "invalid type: boolean `false`, expected a string"},
        ErrorCase{R"({"id":1,"name":"a","headers":"h"})", "invalid type: string \"h\", expected a sequence"},
        ErrorCase{R"({"id":1,"name":"a","headers":[[]]})", "invalid length 0, expected a tuple of size 2"},
        ErrorCase{R"({"id":1,"name":"a","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
        ErrorCase{R"({"id":1,"name":"a","headers":[["a","b","c"]]})",
                  "invalid length 3, expected fewer elements in array"},
        ErrorCase{R"({"id":1,"name":"a","headers":[{"a":"b"}]})", "invalid type: map, expected a tuple of size 2"},
        ErrorCase{R"({"id":1,"name":"a","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"id":1,"name":"a","limit":[]})", "invalid type: sequence, expected u64"},
        // Keys are visited in sorted order: "id" faults before "flag", and before a missing "name".
        ErrorCase{R"({"id":"x","flag":"y"})", "invalid type: string \"y\", expected a boolean"},
        ErrorCase{R"({"id":"x"})", "invalid type: string \"x\", expected u64"},
        ErrorCase{"[]", "invalid length 0, expected struct Sample with 7 elements"},
        ErrorCase{"[1]", "invalid length 1, expected struct Sample with 7 elements"},
        ErrorCase{R"([1,2])", "invalid type: integer `2`, expected a string"},
        ErrorCase{R"([1,"a",0,null,false,[],null,9])", "invalid length 8, expected fewer elements in array"}));

TEST(JsonRead, ObjectFormWithDefaultsAndUnknownKeys) {
  auto r = sample_reader().read(Json::parse(R"({"name":"n","id":18446744073709551615,"extra":{"a":[1]}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, 18446744073709551615ULL);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->port, 0);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->headers.empty());
  EXPECT_FALSE(r->limit);
}

TEST(JsonRead, ObjectFormWithEveryField) {
  auto r = sample_reader().read(Json::parse(
      R"({"id":0,"name":"","port":65535,"note":"x","flag":true,"headers":[["a","1"],["b","2"]],"limit":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->note, "x");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->headers, (std::vector<HeaderPair>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(r->limit);
}

TEST(JsonRead, ArrayFormStopsAtDefaults) {
  auto r = sample_reader().read(Json::parse(R"([3,"n",80,null])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, 3u);
  EXPECT_EQ(r->port, 80);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->flag);

  auto full = sample_reader().read(Json::parse(R"([3,"n",80,"x",true,[["k","v"]],7])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->limit, 7u);
  EXPECT_EQ(full->headers.size(), 1u);
}

TEST(JsonRead, NestedStructsReportTheirOwnNames) {
  auto ok = outer_reader().read(Json::parse(R"({"inners":[{"host":"a"},["b"]],"extra":{"host":"c"}})"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->inners.size(), 2u);
  EXPECT_EQ(ok->inners[1].host, "b");
  EXPECT_EQ(ok->extra->host, "c");

  auto bad = outer_reader().read(Json::parse(R"({"inners":[{"host":"a"},7]})"));
  EXPECT_EQ(bad.error(), "invalid type: integer `7`, expected struct Inner");
  auto missing = outer_reader().read(Json::parse(R"({"inners":[{}]})"));
  EXPECT_EQ(missing.error(), "missing field `host`");
  auto single = outer_reader().read(Json::parse(R"([[[]]])"));
  EXPECT_EQ(single.error(), "invalid length 0, expected struct Inner with 1 element");
  auto none = outer_reader().read(Json::parse(R"({"inners":[],"extra":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->extra);
}

TEST(JsonRead, MetTextsAreReadable) {
  EXPECT_EQ(unexpected(Json::parse(R"("a\"b\\c\nd")")), R"(string "a\"b\\c\nd")");
  EXPECT_EQ(unexpected(Json::parse(R"("\u001b")")), R"(string "\u{1b}")");
  EXPECT_EQ(unexpected(Json::parse("-0.25")), "floating point `-0.25`");
  EXPECT_EQ(unexpected(Json::parse("0.001")), "floating point `0.001`");
  EXPECT_EQ(unexpected(Json::parse("-1e300")).substr(0, 20), "floating point `-100");
  EXPECT_EQ(unexpected(Json::parse("123.5e1")), "floating point `1235.0`");
  EXPECT_EQ(unexpected(Json::parse("{}")), "map");
  EXPECT_EQ(unexpected(Json::parse("[1]")), "sequence");
}

}  // namespace
}  // namespace kelvo::json_read
