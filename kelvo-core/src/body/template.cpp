#include "body/template.h"

#include <charconv>

namespace kelvo::body {
namespace {

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

void append_group(std::string& out, std::string_view ref, const re2::RE2& re, const re2::StringPiece* groups,
                  int ngroups) {
  int index = -1;
  unsigned long long n = 0;
  const auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
  if (!ref.empty() && ec == std::errc() && end == ref.data() + ref.size()) {
    if (n < static_cast<unsigned long long>(ngroups)) index = static_cast<int>(n);
  } else {
    const auto& names = re.NamedCapturingGroups();
    if (auto it = names.find(std::string(ref)); it != names.end() && it->second < ngroups) index = it->second;
  }
  if (index >= 0 && groups[index].data() != nullptr) out.append(groups[index].data(), groups[index].size());
}

}  // namespace

void expand_template(std::string& out, std::string_view tmpl, const re2::RE2& re, const re2::StringPiece* groups,
                     int ngroups) {
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(tmpl.substr(i));
      return;
    }
    out.append(tmpl.substr(i, dollar - i));
    std::size_t j = dollar + 1;
    if (j < tmpl.size() && tmpl[j] == '$') {
      out += '$';
      i = j + 1;
      continue;
    }
    if (j < tmpl.size() && tmpl[j] == '{') {
      const std::size_t close = tmpl.find('}', j + 1);
      if (close == std::string_view::npos) {
        out += '$';
        i = j;
        continue;
      }
      append_group(out, tmpl.substr(j + 1, close - j - 1), re, groups, ngroups);
      i = close + 1;
      continue;
    }
    std::size_t k = j;
    while (k < tmpl.size() && is_name_char(tmpl[k])) ++k;
    if (k == j) {
      out += '$';
      i = j;
      continue;
    }
    append_group(out, tmpl.substr(j, k - j), re, groups, ngroups);
    i = k;
  }
}

}  // namespace kelvo::body
