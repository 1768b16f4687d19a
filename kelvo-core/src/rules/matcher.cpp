#include "rules/matcher.h"

#include "rules/text_case.h"

namespace kelvo::rules {

std::string default_path_prefix() { return "/"; }

bool Matcher::matches(std::string_view req_host, std::string_view req_path,
                      std::string_view req_method) const {
  if (!text::ascii_iequal(req_host, host)) return false;
  if (!req_path.starts_with(path_prefix)) return false;
  return !method || text::ascii_iequal(req_method, *method);
}

}  // namespace kelvo::rules
