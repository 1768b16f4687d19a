#pragma once
// Reading a header value as a comma-separated list of elements.
#include <string_view>

namespace kelvo::intercept {

// `v` without the optional white space (spaces and tabs) around it.
std::string_view trim_ows(std::string_view v);

// Calls `fn` with each element of the list `v` in order, trimmed of optional white space (empty
// elements too), until it returns true; returns whether it did.
template <class Fn>
bool any_list_element(std::string_view v, Fn fn) {
  for (;;) {
    auto comma = v.find(',');
    if (fn(trim_ows(v.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Whether the list `v` holds `token`, compared without ASCII case.
bool lists_token(std::string_view v, std::string_view token);

}  // namespace kelvo::intercept
