// The two listing queries of the flow store and the "flow.list" filter test.
#include "flows/flows.h"
#include "flows/number_text.h"
#include "rules/text_case.h"

namespace kelvo::flows {
namespace {

// A status filter: "4xx" passes a class, "404" one status; unreadable text passes nothing.
bool status_passes(std::string_view filter, const std::optional<std::uint16_t>& status) {
  if (!status) return false;
  std::string t = rules::text::unicode_lower(flows::trim_space(filter));
  std::string_view v = t;
  if (v.size() > 1 && v.ends_with("xx")) {
    auto n = flows::parse_unsigned<std::uint16_t>(v.substr(0, v.size() - 2));
    return n && *status / 100 == *n;
  }
  auto n = flows::parse_unsigned<std::uint16_t>(v);
  return n && *status == *n;
}

// The filter with its texts lower-cased once, not per flow.
struct PreparedFilter {
  const FlowFilter& f;
  std::optional<std::string> path_lower;

  explicit PreparedFilter(const FlowFilter& filter) : f(filter) {
    if (f.path_contains) path_lower = rules::text::unicode_lower(*f.path_contains);
  }

  bool passes(const Flow& flow) const {
    if (f.host && !rules::text::ascii_iequal(flow.host, *f.host)) return false;
    if (f.method && !rules::text::ascii_iequal(flow.method, *f.method)) return false;
    if (f.status && !status_passes(*f.status, flow.status)) return false;
    if (path_lower && !path_lower->empty()) {
      std::string path = rules::text::unicode_lower(f.mask ? f.mask(flow.path) : flow.path);
      if (path.find(*path_lower) == std::string::npos) return false;
    }
    return true;
  }
};

}  // namespace

std::vector<FlowSummary> FlowStore::list_since(std::uint64_t since,
                                               std::optional<std::uint64_t> limit) const {
  std::vector<FlowSummary> out;
  if (limit && *limit == 0) return out;
  out.reserve(limit ? std::min<std::uint64_t>(*limit, flows_.size()) : flows_.size());
  for (const auto& p : flows_) {
    const Flow& f = *p;
    if (f.seq <= since) continue;
    out.push_back(FlowSummary::from(f));
    if (limit && out.size() >= *limit) break;
  }
  return out;
}

FilteredListing FlowStore::list_filtered(std::uint64_t since, std::optional<std::uint64_t> limit,
                                         const FlowFilter& filter, bool newest_first) const {
  PreparedFilter pf(filter);
  std::vector<const Flow*> matched;
  for (const auto& p : flows_) {
    if (p->seq > since && pf.passes(*p)) matched.push_back(p.get());
  }
  FilteredListing out;
  out.matched_total = matched.size();
  std::size_t keep = matched.size();
  if (limit && *limit < keep) keep = static_cast<std::size_t>(*limit);
  std::size_t first = newest_first ? matched.size() - keep : 0;
  out.flows.reserve(keep);
  for (std::size_t i = first; i < first + keep; ++i) out.flows.push_back(FlowSummary::from(*matched[i]));
  return out;
}

}  // namespace kelvo::flows
