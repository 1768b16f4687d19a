#pragma once
// Which names stand for credentials, wherever they appear: query, fragment and path parameters,
// form fields, headers and JSON members. One rule of words, so that an agent and a user can
// tell in advance what is hidden; it leans towards hiding.
//
// A name is taken apart into words: runs of letters, or of digits, split wherever something
// else stands ("-", "_", ".", " ", ...) and where a capital follows a small letter or a digit
// (accessToken is access + token). It names a credential when
//   - its letters, lower-cased, with "-" and "_" left out, contain one of kContainedWords
//     (X-Amz-Signature, client_secret, jsessionid, x-goog-api-key, refreshToken), or
//   - one of its words, lower-cased, is one of kWholeWords (auth, key, sig, but not author,
//     keyboard, monkey or signal),
// unless its last word is one of kDescribingWords: such a name tells about a credential (its
// type, its endpoint, its lifetime) rather than holding one (token_type, token_endpoint).
#include <array>
#include <string_view>

namespace kelvo::masking {

inline constexpr std::array<std::string_view, 17> kContainedWords = {
    "password", "passwd",  "passphrase", "secret", "token", "apikey",        "accesskey", "privatekey", "credential",
    "signature", "session", "sessid",    "csrf",   "xsrf",  "authorization", "jwt",       "cookie"};

inline constexpr std::array<std::string_view, 6> kWholeWords = {"auth", "key", "sig", "pwd", "pass", "sid"};

inline constexpr std::array<std::string_view, 7> kDescribingWords = {"type",    "endpoint", "url",   "uri",
                                                                     "expires", "expiry",   "method"};

// The rule above on one name as written (no percent-decoding).
bool is_credential_name(std::string_view name);

}  // namespace kelvo::masking
