#pragma once
// Credential masking for what AI agents are shown: URLs (userinfo, and the query, fragment and
// path parameters of credential names), credential headers, URLs inside free text, and the
// credential members and fields of JSON and form bodies (masking/body.h). Pure functions of
// their texts. Which names are credentials: masking/credential_names.h.
//
// A long secret (13 characters or more) keeps its scheme word, its first and last four
// characters and its length; a short one keeps nothing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::masking {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

std::string mask_value(std::string_view value);
// mask_value without a scheme word: the whole value is the secret. For texts that are no header
// values, where a first word is part of the secret ("correct horse battery staple").
std::string mask_secret(std::string_view value);
// Decoded from percent escapes and lower-cased, one of the parameter names or a credential name.
bool is_masked_param(std::string_view name);
// ";name=value" parameters of a path's segments (as in ";jsessionid="), by is_masked_param.
std::string mask_path_params(std::string_view path);
std::string mask_pairs(std::string_view query);
std::string mask_url_query(std::string_view url);
// One of the credential header names or a credential name, except the Access-Control-* headers.
bool is_masked_header(std::string_view name);
std::string mask_header_value(std::string_view name, std::string_view value);
HeaderPairs mask_headers(const HeaderPairs& headers);
std::string mask_embedded_urls(std::string_view text);
std::string mask_error_message(std::string_view text);

}  // namespace kelvo::masking
