#include "intercept/field_list.h"

#include "intercept/headers.h"

namespace kelvo::intercept {

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool lists_token(std::string_view v, std::string_view token) {
  return any_list_element(v, [&](std::string_view e) { return iequals(e, token); });
}

}  // namespace kelvo::intercept
