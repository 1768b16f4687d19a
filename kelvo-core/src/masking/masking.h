#pragma once
// Credential masking for what AI agents are shown: URLs (userinfo, query and fragment
// credentials), credential headers and URLs inside free text. Pure functions of their texts.
// Bodies are never masked: agents are meant to read them.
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
bool is_masked_param(std::string_view name);
std::string mask_pairs(std::string_view query);
std::string mask_url_query(std::string_view url);
std::string mask_header_value(std::string_view name, std::string_view value);
HeaderPairs mask_headers(const HeaderPairs& headers);
std::string mask_embedded_urls(std::string_view text);
std::string mask_error_message(std::string_view text);

}  // namespace kelvo::masking
