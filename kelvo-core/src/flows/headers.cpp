// Header and error helpers of the flow store: the first header of a name, the single content
// coding of a response, and the "aborted" error of an exchange that did finish.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "flows/flows.h"
#include "flows/number_text.h"
#include "rules/text_case.h"

namespace kelvo::flows {

std::optional<std::string> first_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (rules::text::ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> single_known_encoding(const HeaderPairs& headers) {
  static constexpr std::array<std::string_view, 5> kKnown = {"gzip", "x-gzip", "deflate", "br",
                                                             "zstd"};
  std::optional<std::string> found;
  for (const auto& [name, value] : headers) {
    if (!rules::text::ascii_iequal(name, "content-encoding")) continue;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      std::string piece = rules::text::ascii_lower(trim_space(rest.substr(0, comma)));
      if (found) return std::nullopt;  // a second piece, even an empty one
      if (std::find(kKnown.begin(), kKnown.end(), piece) == kKnown.end()) return std::nullopt;
      found = std::move(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return found;
}

std::optional<protocol::FlowError> normalize_error(const Flow& flow, std::optional<protocol::FlowError> error) {
  if (!error || error->code != "aborted") return error;
  if (rules::text::ascii_iequal(flow.method, "HEAD")) return std::nullopt;
  if (flow.status) {
    auto s = *flow.status;
    if ((s >= 100 && s <= 199) || s == 204 || s == 304) return std::nullopt;
  }
  if (auto cl = first_header(flow.resp_headers, "content-length")) {
    auto declared = parse_unsigned<std::uint64_t>(trim_space(*cl));
    std::uint64_t received = flow.encoded_resp_bytes.value_or(flow.resp_body.total);
    if (declared && *declared <= received) return std::nullopt;
  }
  return error;
}

}  // namespace kelvo::flows
