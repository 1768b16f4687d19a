#include "intercept/http1/framing.h"

#include <charconv>

#include "intercept/field_list.h"

namespace kelvo::intercept {
namespace {
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

// One pass over the fields, gathering none of them: this runs several times for every message.
std::optional<std::string> check_framing(const Headers& h) {
  bool te = false, cl = false, unknown = false, bad = false;
  int codings = 0;
  std::optional<std::uint64_t> length;
  for (const auto& f : h.fields()) {
    if (iequals(f.name, "transfer-encoding")) {
      te = true;
      any_list_element(f.value, [&](std::string_view t) {
        ++codings;
        if (!iequals(t, "chunked")) unknown = true;
        return false;
      });
    } else if (iequals(f.name, "content-length")) {
      cl = true;
      any_list_element(f.value, [&](std::string_view t) {
        auto n = parse_length(t);
        if (!n || (length && *length != *n)) bad = true;
        length = n;
        return false;
      });
    }
  }
  if (te) {
    if (cl) return "both Content-Length and Transfer-Encoding";
    if (unknown || codings != 1) return "unsupported Transfer-Encoding";
    return std::nullopt;
  }
  if (bad) return "invalid or differing Content-Length";
  return std::nullopt;
}

std::optional<std::string> check_request_framing(const Headers& h, Version v) {
  if (v == Version::http_1_0 && h.contains("transfer-encoding")) return "Transfer-Encoding in an HTTP/1.0 request";
  return check_framing(h);
}

std::optional<std::string> check_request_host(const Headers& h) {
  if (h.count("host") > 1) return "more than one Host";
  return std::nullopt;
}

bool request_without_body(const Headers& h, const Body& body) {
  return !h.contains("transfer-encoding") && !h.contains("content-length") && body.exact_size() == std::uint64_t{0};
}

WriteFraming plan_framing(Headers& h, const Body& body, FramingFor f) {
  using K = WriteFraming::Kind;
  if (f.no_body) return {K::none};
  if (h.contains("transfer-encoding")) {
    h.remove("content-length");
    if (f.peer_http11) {
      h.set("transfer-encoding", "chunked");
      return {K::chunked};
    }
    h.remove("transfer-encoding");
  }
  if (auto cl = h.get("content-length")) {
    if (auto n = parse_length(trim_ows(*cl))) {
      h.set("content-length", std::to_string(*n));
      return {K::length, *n};
    }
    h.remove("content-length");
  }
  if (body.is_end() && f.is_request) return {K::none};
  if (auto size = body.exact_size()) {
    if (*size == 0 && f.is_request) return {K::none};
    h.set("content-length", std::to_string(*size));
    return {K::length, *size};
  }
  if (f.peer_http11) {
    h.append("transfer-encoding", "chunked");
    return {K::chunked};
  }
  return {K::until_close};
}

}  // namespace kelvo::intercept
