#include "masking/body.h"

#include <utility>

#include "masking/json_body.h"
#include "masking/masking.h"
#include "rules/text_case.h"
#include "text/utf8.h"

namespace kelvo::masking {
namespace {

bool is_form(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return rules::text::ascii_iequal(media, "application/x-www-form-urlencoded");
}

}  // namespace

std::string mask_body(std::string_view body, std::string_view content_type, bool cut) {
  if (is_form(content_type)) return mask_pairs(body);
  // A body cut at the store's limit may end inside a character; that part says nothing.
  const std::string_view text = cut ? body.substr(0, kelvo::text::length_before_cut_character(body)) : body;
  if (auto masked = mask_json_members(text, cut)) return std::move(*masked);
  return std::string(body);
}

}  // namespace kelvo::masking
