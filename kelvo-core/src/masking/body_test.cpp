#include "masking/body.h"

#include <gtest/gtest.h>

namespace kelvo::masking {
namespace {

const std::string kShortForm = "*** (masked by Kelvo)";
const std::string kCut = "\xE2\x80\xA6";
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.e30.sig0123456789";  // 38 characters
const std::string kJwtMasked = "eyJh" + kCut + "6789 (len 38, masked by Kelvo)";

struct BodyCase {
  const char* name;
  std::string body;
  std::string content_type;
  bool cut;
  std::string expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class MaskBody : public ::testing::TestWithParam<BodyCase> {};
TEST_P(MaskBody, Masks) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(mask_body(c.body, c.content_type, c.cut), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, MaskBody,
    ::testing::Values(
        BodyCase{"JsonMembersTheRestByteForByte",
             "{ \"user\" : \"ann\",\n  \"password\":\"hunter22\", \"access_token\" : \"" + kJwt + "\" }",
             "application/json", false,
             "{ \"user\" : \"ann\",\n  \"password\":\"" + kShortForm + "\", \"access_token\" : \"" + kJwtMasked + "\" }"},
        BodyCase{"JsonNestedAndInArrays",
             R"({"a":[{"b":{"clientSecret":"s3cr3t"}},{"tokens":["t1",{"x":"t2"},3,true]}],"author":"bo"})", "", false,
             R"({"a":[{"b":{"clientSecret":")" + kShortForm + R"("}},{"tokens":[")" + kShortForm + R"(",{"x":")" + kShortForm +
                 R"("},3,true]}],"author":"bo"})"},
        BodyCase{"JsonNumbersFlagsNullAndNamesStay",
             R"({"max_tokens":100,"has_password":true,"session":null,"usage":{"total_tokens":42}})", "application/json",
             false, R"({"max_tokens":100,"has_password":true,"session":null,"usage":{"total_tokens":42}})"},
        BodyCase{"JsonByParsingWhateverTheType", R"({"secret":"abc"})", "text/plain", false,
             R"({"secret":")" + kShortForm + R"("})"},
        BodyCase{"JsonEscapesInNameAndValue", "{\"pass\\u0077ord\":\"a\\\"b\\u00e9" + std::string(12, 'c') + "\"}", "", false,
             "{\"pass\\u0077ord\":\"a\\\"b\xC3\xA9" + kCut + "cccc (len 16, masked by Kelvo)\"}"},
        BodyCase{"JsonValueMaskedWholeFirstWordIncluded", R"({"password":"correct horse battery staple"})", "", false,
                 R"({"password":"corr)" + kCut + R"x(aple (len 28, masked by Kelvo)"})x"},
        BodyCase{"JsonHarmlessNamesUntouched", R"({"keyboard":"qwerty","monkey":"bo","token_type":"Bearer","code":"E1"})",
             "application/json", false,
             R"({"keyboard":"qwerty","monkey":"bo","token_type":"Bearer","code":"E1"})"},
        BodyCase{"JsonCutMaskedAsFarAsItGoes", R"({"a":1,"password":"abcdefghijklmnopq)", "application/json", true,
             R"({"a":1,"password":"abcd)" + kCut + R"x(nopq (len 17, masked by Kelvo)")x"},
        BodyCase{"JsonCutInsideACharacter", "{\"token\":\"abc\xC3", "application/json", true,
             "{\"token\":\"" + kShortForm + "\""},
        BodyCase{"JsonCutInsideAnEscape", "{\"token\":\"abc\\u00", "application/json", true,
             "{\"token\":\"" + kShortForm + "\""},
        BodyCase{"CutButNotJsonUnchanged", "password=x {\"token\":\"abc", "text/plain", true,
             "password=x {\"token\":\"abc"},
        BodyCase{"NotJsonUnchanged", "{\"token\":\"abc\"} trailing", "application/json", false,
             "{\"token\":\"abc\"} trailing"},
        BodyCase{"InvalidUtf8Unchanged", "{\"token\":\"\xFF\"}", "application/json", false, "{\"token\":\"\xFF\"}"},
        BodyCase{"Empty", "", "application/json", false, ""},
        BodyCase{"FormFields", "grant_type=refresh_token&refresh_token=" + kJwt + "&client_secret=abc&scope=read",
             "Application/X-WWW-Form-Urlencoded; charset=utf-8", false,
             "grant_type=refresh_token&refresh_token=" + kJwtMasked + "&client_secret=" + kShortForm + "&scope=read"},
        BodyCase{"FormNotByGuessing", "password=abc", "text/plain", false, "password=abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskBody, DeepNestingIsNoFault) {
  const std::string deep = std::string(100000, '[') + "\"x\"" + std::string(100000, ']');
  EXPECT_EQ(mask_body(deep, "application/json", false), deep);
  const std::string deep_secret = "{\"secret\":" + std::string(50000, '[') + "\"abc\"" + std::string(50000, ']') + "}";
  EXPECT_EQ(mask_body(deep_secret, "", false),
            "{\"secret\":" + std::string(50000, '[') + "\"" + kShortForm + "\"" + std::string(50000, ']') + "}");
}

}  // namespace
}  // namespace kelvo::masking
