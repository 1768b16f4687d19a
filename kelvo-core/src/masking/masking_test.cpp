#include <gtest/gtest.h>

#include "masking/masking.h"

namespace kelvo::masking {
namespace {

const std::string kShort = "*** (masked by Kelvo)";
const std::string kEllipsis = "\xE2\x80\xA6";

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

auto case_name = [](const auto& info) { return std::string(info.param.name); };

class MaskValue : public ::testing::TestWithParam<Case> {};
TEST_P(MaskValue, Masks) { EXPECT_EQ(mask_value(GetParam().input), GetParam().expected); }

const std::string k40 = "abcd" + std::string(32, '0') + "wxyz";  // 40 characters

INSTANTIATE_TEST_SUITE_P(
    Examples, MaskValue,
    ::testing::Values(
        Case{"Empty", "", kShort}, Case{"WhiteOnly", " \t\xC2\xA0 ", kShort},
        Case{"OneChar", "a", kShort}, Case{"TwelveChars", "abcdefghijkl", kShort},
        Case{"SchemeDroppedWithShortSecret", "Bearer abc", kShort},
        Case{"ThirteenChars", "abcdefghijklm", "abcd" + kEllipsis + "jklm (len 13, masked by Kelvo)"},
        Case{"ThirteenMultiByteChars", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abcde" "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD",
             "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + kEllipsis +
                 "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD (len 13, masked by Kelvo)"},
        Case{"BearerFortyChars", "Bearer " + k40, "Bearer abcd" + kEllipsis + "wxyz (len 40, masked by Kelvo)"},
        Case{"BasicTwoSpaces", "Basic  " + k40, "Basic abcd" + kEllipsis + "wxyz (len 40, masked by Kelvo)"},
        Case{"TrimmedAround", "  " + k40 + "\n", "abcd" + kEllipsis + "wxyz (len 40, masked by Kelvo)"},
        Case{"DigitInFirstWordNoScheme", "Bearer2 abcdefghij", "Bear" + kEllipsis + "ghij (len 18, masked by Kelvo)"},
        Case{"HyphenInFirstWordNoScheme", "x-y abcdefghijk", "x-y " + kEllipsis + "hijk (len 15, masked by Kelvo)"},
        Case{"TabIsNoSchemeSeparator", "Bearer\tabcdefghijk", "Bear" + kEllipsis + "hijk (len 18, masked by Kelvo)"}),
    case_name);

TEST(IsMaskedParam, DecodesAndLowerCases) {
  for (const char* yes : {"Access_Token", "access%5Ftoken", "ACCESS%5ftoken", "code", "API_KEY",
                          "to\xE2\x84\xAA" "en",  // KELVIN SIGN lower-cases to k
                          "c%6Fde", "CODE"}) {
    EXPECT_TRUE(is_masked_param(yes)) << yes;
  }
  // "%" before a character that is no hexadecimal digit stays a "%"; "code" is an exact name.
  for (const char* no : {"co%zde", "tok%en", "codes", "zip_code", "page", "author", "keyboard"}) {
    EXPECT_FALSE(is_masked_param(no)) << no;
  }
}

// Beyond the exact names, every credential name (credential_names.h), after decoding.
TEST(IsMaskedParam, CredentialNamesAfterDecoding) {
  for (const char* yes : {"access-token", "token ", "my_token", "%zztoken", "token%", "password", "client_secret",
                          "key", "sig", "secret", "auth", "jwt", "X-Amz-Signature", "X-Amz-Credential",
                          "jsessionid", "client%5Fsecret", "pass%77ord"}) {
    EXPECT_TRUE(is_masked_param(yes)) << yes;
  }
}

class MaskPairs : public ::testing::TestWithParam<Case> {};
TEST_P(MaskPairs, Masks) { EXPECT_EQ(mask_pairs(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Examples, MaskPairs,
    ::testing::Values(Case{"EmptyPieceAndEmptyToken", "a=1&&token=", "a=1&&token=" + kShort},
                      Case{"PieceWithoutEquals", "token&a=b", "token&a=b"},
                      Case{"ValueAfterFirstEquals", "x=1&code=a=b", "x=1&code=" + kShort},
                      Case{"NameKeptAsWritten", "Access%5FToken=abcdefghijklmnop",
                           "Access%5FToken=abcd" + kEllipsis + "mnop (len 16, masked by Kelvo)"},
                      Case{"Empty", "", ""}),
    case_name);

class MaskUrl : public ::testing::TestWithParam<Case> {};
TEST_P(MaskUrl, Masks) { EXPECT_EQ(mask_url_query(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Examples, MaskUrl,
    ::testing::Values(
        Case{"HarmlessQuery", "/p?page=2", "/p?page=2"},
        Case{"TokenInQuery", "/p?page=2&token=abc", "/p?page=2&token=" + kShort},
        Case{"Userinfo", "https://user:pw@h.example:8443/a/b?q=1#top",
             "https://***@h.example:8443/a/b?q=1#top"},
        Case{"FragmentToken", "https://h.example/cb#access_token=abcdefghijklmnopq&x=1",
             "https://h.example/cb#access_token=abcd" + kEllipsis + "nopq (len 17, masked by Kelvo)&x=1"},
        Case{"AtOnlyInPath", "https://h.example/u@v", "https://h.example/u@v"},
        Case{"EmptyFragmentKept", "/p?code=1#", "/p?code=" + kShort + "#"},
        // A "?" after "#" belongs to the fragment: the piece's name is "a?token", which holds the
        // word token; so does a router's "#/cb?token=".
        Case{"QuestionMarkInFragment", "/p#a?token=x", "/p#a?token=" + kShort},
        Case{"QueryInFragmentRoute", "/p#/cb?token=x", "/p#/cb?token=" + kShort},
        Case{"InnerUrlUserinfo", "/r?next=https://u:p@x.example/", "/r?next=https://***@x.example/"},
        Case{"LastAtOfAuthority", "http://a@b@h/", "http://***@h/"},
        Case{"PathParameter", "/app/login;jsessionid=ABCDEF0123456789?page=2",
             "/app/login;jsessionid=ABCD" + kEllipsis + "6789 (len 16, masked by Kelvo)?page=2"},
        Case{"PathParametersPerSegment", "https://h/a;v=1;sid=abc/b;x=2;token=t/c",
             "https://h/a;v=1;sid=" + kShort + "/b;x=2;token=" + kShort + "/c"},
        Case{"PathParameterWithoutValueOrHarmless", "/a;token/b;lang=en;/c", "/a;token/b;lang=en;/c"},
        Case{"CredentialWordsInQuery", "/s?key=AIzaSyA0123456789&X-Amz-Signature=abc&client_secret=s&q=1",
             "/s?key=AIza" + kEllipsis + "6789 (len 17, masked by Kelvo)&X-Amz-Signature=" + kShort +
                 "&client_secret=" + kShort + "&q=1"}),
    case_name);

TEST(MaskHeaders, NamesKeptValuesMasked) {
  HeaderPairs in = {{"Location", "https://h/cb?code=abcdef"},
                    {"X-API-KEY", "abcdefghijklmnop"},
                    {"Cookie", "a=1; b=2"},
                    {"Content-Type", "text/html"},
                    {"referer", "https://u:p@h/"}};
  HeaderPairs out = mask_headers(in);
  HeaderPairs want = {{"Location", "https://h/cb?code=" + kShort},
                      {"X-API-KEY", "abcd" + kEllipsis + "mnop (len 16, masked by Kelvo)"},
                      {"Cookie", kShort},
                      {"Content-Type", "text/html"},
                      {"referer", "https://***@h/"}};
  EXPECT_EQ(out, want);
  EXPECT_EQ(mask_header_value("set-cookie", "sid=1"), kShort);
  EXPECT_EQ(mask_header_value("Location", "https://h/?code=1"), "https://h/?code=1");
}

TEST(MaskHeaders, CredentialNamedHeaders) {
  for (const char* yes : {"x-csrf-token", "X-Amz-Security-Token", "x-goog-api-key", "x-github-token", "Private-Token",
                          "Ocp-Apim-Subscription-Key", "x-custom-token", "X-Session-Id", "Signature"}) {
    EXPECT_EQ(mask_header_value(yes, "abc"), kShort) << yes;
  }
  for (const char* no : {"Access-Control-Allow-Credentials", "Access-Control-Allow-Headers", "WWW-Authenticate",
                         "Keep-Alive", "Content-Security-Policy", "Author", "X-Request-Id"}) {
    EXPECT_EQ(mask_header_value(no, "abc"), "abc") << no;
  }
}

class MaskEmbedded : public ::testing::TestWithParam<Case> {};
TEST_P(MaskEmbedded, Masks) { EXPECT_EQ(mask_embedded_urls(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Examples, MaskEmbedded,
    ::testing::Values(
        Case{"UpperSchemeClosedByParen", "failed (HTTPS://h.example/x?token=abc) again",
             "failed (HTTPS://h.example/x?token=" + kShort + ") again"},
        Case{"OneSlashIsNoUrl", "http:/h?token=abc", "http:/h?token=abc"},
        Case{"TwoUrls", "a http://h/?code=1, b https://g/?code=2",
             "a http://h/?code=" + kShort + ", b https://g/?code=" + kShort},
        Case{"NoUrls", "plain text, nothing here", "plain text, nothing here"},
        Case{"EndsAtNoBreakSpace", "http://h/?code=1\xC2\xA0rest", "http://h/?code=" + kShort + "\xC2\xA0rest"},
        Case{"ShortTail", "xhttp://", "x" + std::string("http://")}),
    case_name);

TEST(MaskErrorMessage, IsEmbeddedUrlMasking) {
  EXPECT_EQ(mask_error_message("upstream https://h/?token=t failed"),
            "upstream https://h/?token=" + kShort + " failed");
}

}  // namespace
}  // namespace kelvo::masking
