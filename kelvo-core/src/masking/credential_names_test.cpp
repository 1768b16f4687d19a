#include "masking/credential_names.h"

#include <gtest/gtest.h>

namespace kelvo::masking {
namespace {

TEST(CredentialNames, CredentialsByContainedOrWholeWord) {
  for (const char* yes :
       {"password", "Passwd", "new_password", "passphrase", "client_secret", "clientSecret", "X-Amz-Signature",
        "X-Amz-Credential", "credentials", "jsessionid", "PHPSESSID", "session", "sessionStorage", "x-csrf-token",
        "X-XSRF-TOKEN", "_csrf", "access-token", "accessToken", "refreshToken", "x-amz-security-token",
        "x-goog-api-key", "x-github-token", "private-token", "private_key", "privateKey", "AWSAccessKeyId",
        "x-custom-token", "jwt", "authorization", "Cookie", "auth", "AUTH", "x-auth", "authKey", "key", "api.key",
        "key1", "ocp-apim-subscription-key", "sig", "api_sig", "v4sig", "pwd", "mysql_pwd", "pass", "sid",
        "connect.sid", "to\xE2\x84\xAA" "en",  // KELVIN SIGN lower-cases to k
        "total_tokens", "nextPageToken"}) {
    EXPECT_TRUE(is_credential_name(yes)) << yes;
  }
}

TEST(CredentialNames, HarmlessNamesAndNamesThatDescribeACredential) {
  for (const char* no :
       {"author", "authority", "oauth", "OAuth", "keyboard", "monkey", "keys", "donkey_count", "signal", "design",
        "assignment", "passenger", "bypass", "passport", "side", "inside", "security", "code", "id", "page",
        "content-type", "tok%en", "", "-_", "token_type", "tokenType", "token_endpoint", "authorization_endpoint",
        "jwks_uri", "password_reset_url", "session_expires", "token_endpoint_auth_method", "key_type"}) {
    EXPECT_FALSE(is_credential_name(no)) << no;
  }
}

}  // namespace
}  // namespace kelvo::masking
