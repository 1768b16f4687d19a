#include <gtest/gtest.h>

#include "rules/rule_readers.h"

namespace kelvo::rules {
namespace {

using Json = nlohmann::json;

template <class R, class T>
std::string error_of(const R& reader, const char* text, T& out) {
  std::string err;
  bool ok = reader(Json::parse(text), out, err);
  return ok ? "" : err;
}

struct ErrCase {
  const char* name;
  const char* json;
  const char* error;  // "" when the rule reads
};

void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }
auto case_name = [](const auto& info) { return std::string(info.param.name); };

class RewriteRuleErrors : public ::testing::TestWithParam<ErrCase> {};
TEST_P(RewriteRuleErrors, Text) {
  RewriteRule r;
  EXPECT_EQ(error_of(rewrite_rule_reader(), GetParam().json, r), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteRuleErrors,
    ::testing::Values(
        ErrCase{"NoActions", R"({"id":"r","matcher":{"host":"h"}})", "missing field `actions`"},
        ErrCase{"NotARecord", R"("r")", "invalid type: string \"r\", expected struct RewriteRule"},
        ErrCase{"MatcherNotARecord", R"({"id":"r","matcher":5,"actions":[]})",
                "invalid type: integer `5`, expected struct Matcher"},
        ErrCase{"MatcherArrayTooShort", R"(["r",[],[]])",
                "invalid length 0, expected struct Matcher with 3 elements"},
        ErrCase{"ArrayTooLong", R"(["r",["h"],[],true,1])",
                "invalid length 5, expected fewer elements in array"},
        ErrCase{"ArrayTooShort", R"(["r",["h"]])",
                "invalid length 2, expected struct RewriteRule with 4 elements"},
        ErrCase{"EnabledNull", R"({"id":"r","matcher":{"host":"h"},"actions":[],"enabled":null})",
                "invalid type: null, expected a boolean"},
        ErrCase{"ActionNotARecord", R"({"id":"r","matcher":{"host":"h"},"actions":[true]})",
                "invalid type: boolean `true`, expected internally tagged enum RewriteAction"},
        ErrCase{"ActionWithoutKind", R"({"id":"r","matcher":{"host":"h"},"actions":[{"name":"a"}]})",
                "missing field `kind`"},
        ErrCase{"ActionKindCapital", R"({"id":"r","matcher":{"host":"h"},"actions":[{"kind":"SetStatus","status":1}]})",
                "unknown variant `SetStatus`, expected one of `setRequestHeader`, `addRequestHeader`, "
                "`removeRequestHeader`, `setResponseHeader`, `addResponseHeader`, "
                "`removeResponseHeader`, `setStatus`, `replaceResponseBody`"},
        ErrCase{"ActionKindNotText", R"({"id":"r","matcher":{"host":"h"},"actions":[{"kind":6}]})",
                "invalid type: integer `6`, expected variant identifier"},
        ErrCase{"StatusTooBig", R"({"id":"r","matcher":{"host":"h"},"actions":[{"kind":"setStatus","status":70000}]})",
                "invalid value: integer `70000`, expected u16"},
        ErrCase{"HeaderValueMissing", R"({"id":"r","matcher":{"host":"h"},"actions":[{"kind":"addResponseHeader","name":"a"}]})",
                "missing field `value`"},
        ErrCase{"ActionArrayEmpty", R"({"id":"r","matcher":{"host":"h"},"actions":[[]]})",
                "missing field `kind`"},
        ErrCase{"ActionArrayTooShort", R"({"id":"r","matcher":{"host":"h"},"actions":[["setRequestHeader","a"]]})",
                "invalid length 1, expected struct variant RewriteAction::SetRequestHeader with 2 elements"},
        ErrCase{"ActionArrayTooLong", R"({"id":"r","matcher":{"host":"h"},"actions":[["setStatus",404,1]]})",
                "invalid length 2, expected 1 element in sequence"},
        ErrCase{"BodyReplaceArrayTooShort", R"({"id":"r","matcher":{"host":"h"},"actions":[["replaceResponseBody","a"]]})",
                "invalid length 1, expected struct BodyReplace with 4 elements"},
        ErrCase{"BodyReplaceArrayTooLong", R"({"id":"r","matcher":{"host":"h"},"actions":[["replaceResponseBody","a","b",true,true,1]]})",
                "invalid length 5, expected 4 elements in sequence"},
        ErrCase{"RemoveIgnoresValue", R"({"id":"r","matcher":{"host":"h"},"actions":[{"kind":"removeRequestHeader","name":"a","value":"b"}]})",
                ""}),
    case_name);

TEST(RewriteRuleReader, DefaultsAndArrayForms) {
  RewriteRule r;
  ASSERT_EQ(error_of(rewrite_rule_reader(), R"(["r1",["H"],[["setStatus",418]]])", r), "");
  EXPECT_EQ(r.id, "r1");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.matcher.host, "H");
  EXPECT_EQ(r.matcher.path_prefix, "/");
  EXPECT_FALSE(r.matcher.method);
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0].kind, RewriteAction::Kind::SetStatus);
  EXPECT_EQ(r.actions[0].status, 418);

  ASSERT_EQ(error_of(rewrite_rule_reader(),
                     R"({"id":"r2","matcher":{"host":"h","Method":"GET","method":null},"actions":[
                        {"kind":"replaceResponseBody","find":"a","replace":"b"}],"extra":{"x":[1]}})",
                     r),
            "");
  EXPECT_FALSE(r.matcher.method);
  EXPECT_EQ(r.actions[0].kind, RewriteAction::Kind::ReplaceResponseBody);
  EXPECT_EQ(r.actions[0].body.find, "a");
  EXPECT_FALSE(r.actions[0].body.regex);
  EXPECT_TRUE(r.actions[0].body.replace_all);
}

class MappingErrors : public ::testing::TestWithParam<ErrCase> {};
TEST_P(MappingErrors, Text) {
  Mapping m;
  EXPECT_EQ(error_of(mapping_reader(), GetParam().json, m), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappingErrors,
    ::testing::Values(
        ErrCase{"TlsNullHttp", R"({"id":"m","domain":"d","upstream":"http://u","tls":null})", ""},
        ErrCase{"InsecureIgnoresPin", R"({"id":"m","domain":"d","upstream":"https://u","tls":{"mode":"insecure","pinnedCertSha256":"x"}})", ""},
        ErrCase{"PinWithoutFingerprint", R"({"id":"m","domain":"d","upstream":"https://u","tls":{"mode":"pin"}})",
                "missing field `pinnedCertSha256`"},
        ErrCase{"UnknownMode", R"({"id":"m","domain":"d","upstream":"u","tls":{"mode":"off"}})",
                "unknown variant `off`, expected `pin` or `insecure`"},
        ErrCase{"TlsNotARecord", R"({"id":"m","domain":"d","upstream":"u","tls":"pin"})",
                "invalid type: string \"pin\", expected internally tagged enum TlsMode"},
        ErrCase{"PinArrayTooShort", R"(["m","d","u",["pin"]])",
                "invalid length 0, expected struct variant TlsMode::Pin with 1 element"},
        ErrCase{"InsecureArrayTooLong", R"(["m","d","u",["insecure","x"]])",
                "invalid length 1, expected 0 elements in sequence"},
        ErrCase{"ArrayTooShort", R"(["m","d"])", "invalid length 2, expected struct Mapping with 5 elements"},
        ErrCase{"EnabledNotBool", R"({"id":"m","domain":"d","upstream":"u","enabled":"yes"})",
                "invalid type: string \"yes\", expected a boolean"}),
    case_name);

TEST(OtherReaders, DefaultsApply) {
  MapLocalRule ml;
  ASSERT_EQ(error_of(map_local_rule_reader(),
                     R"({"id":"l","matcher":{"host":"h"},"filePath":"/f","contentTypeOverride":null})", ml),
            "");
  EXPECT_EQ(ml.status_code, 200);
  EXPECT_FALSE(ml.content_type_override);
  EXPECT_TRUE(ml.enabled);
  EXPECT_EQ(error_of(map_local_rule_reader(), R"({"id":"l","matcher":{"host":"h"},"filePath":"/f","statusCode":-1})", ml),
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(error_of(map_local_rule_reader(), R"(["l"])", ml),
            "invalid length 1, expected struct MapLocalRule with 6 elements");

  BreakpointRule br;
  ASSERT_EQ(error_of(breakpoint_rule_reader(), R"({"id":"b","matcher":["h","/x","GET"]})", br), "");
  EXPECT_FALSE(br.break_on_request);
  EXPECT_FALSE(br.break_on_response);
  EXPECT_EQ(br.matcher.path_prefix, "/x");
  EXPECT_EQ(br.matcher.method, "GET");
  EXPECT_EQ(error_of(breakpoint_rule_reader(), R"([])", br),
            "invalid length 0, expected struct BreakpointRule with 5 elements");

  Matcher m;
  EXPECT_EQ(error_of(matcher_reader(), R"({"host":"h","pathPrefix":null})", m),
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace kelvo::rules
