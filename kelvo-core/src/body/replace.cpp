#include "body/replace.h"

#include <memory>
#include <vector>

#include <re2/re2.h>

#include "body/template.h"

namespace kelvo::body {
namespace {

// Length of the UTF-8 sequence that starts at `p`, or 1 for a byte that starts none, so an
// empty match steps over one character without splitting it.
std::size_t char_len(std::string_view text, std::size_t p) {
  const unsigned char c = static_cast<unsigned char>(text[p]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (p + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[p + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::size_t replace_literal(std::string& text, const rules::BodyReplace& r) {
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(r.find, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += r.replace;
    pos = hit + r.find.size();
    ++count;
    if (!r.replace_all) break;
  }
  if (count == 0) return 0;
  out.append(text, pos);
  text = std::move(out);
  return count;
}

std::size_t replace_regex(std::string& text, const rules::BodyReplace& r) {
  if (!r.compiled) return 0;
  const RE2& re = *r.compiled;
  // Groups are needed only when the template refers to them.
  const bool templated = r.replace.find('$') != std::string::npos;
  const int ngroups = templated ? re.NumberOfCapturingGroups() + 1 : 1;
  std::vector<re2::StringPiece> groups(ngroups);

  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;     // search start
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t last_end = std::string::npos;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    const std::size_t start = groups[0].data() - text.data();
    const std::size_t end = start + groups[0].size();
    // An empty match right where the previous match ended does not count.
    if (start == end && start == last_end) {
      if (pos >= text.size()) break;
      pos += char_len(text, pos);
      continue;
    }
    out.append(text, copied, start - copied);
    if (templated) {
      expand_template(out, r.replace, re, groups.data(), ngroups);
    } else {
      out += r.replace;
    }
    copied = end;
    last_end = end;
    ++count;
    if (!r.replace_all) break;
    if (start == end) {
      if (end >= text.size()) break;
      pos = end + char_len(text, end);
    } else {
      pos = end;
    }
  }
  if (count == 0) return 0;
  out.append(text, copied);
  text = std::move(out);
  return count;
}

}  // namespace

ReplaceOutcome apply_body_replaces(std::string_view body, const std::vector<rules::BodyReplace>& replaces) {
  ReplaceOutcome result{std::string(body), 0};
  for (const auto& r : replaces) {
    if (r.find.empty()) continue;
    result.count += r.regex ? replace_regex(result.body, r) : replace_literal(result.body, r);
  }
  return result;
}

}  // namespace kelvo::body
