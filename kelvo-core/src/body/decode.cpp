#include "body/decode.h"

#include <variant>

#include "body/collect.h"
#include "intercept/decode_body.h"
#include "intercept/headers.h"
#include "intercept/message.h"

namespace kelvo::body_decode {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed_lower(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return intercept::lower_name(s);
}

}  // namespace

std::optional<std::string> single_known_encoding(const HeaderPairs& headers) {
  std::optional<std::string> first;
  for (const auto& [name, value] : headers) {
    if (!intercept::iequals(name, "content-encoding")) continue;
    std::string_view rest = value;
    for (;;) {
      if (first) return std::nullopt;  // any piece after the first
      const auto comma = rest.find(',');
      first = trimmed_lower(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!first) return std::nullopt;
  for (const char* known : {"gzip", "x-gzip", "deflate", "br", "zstd"}) {
    if (*first == known) return first;
  }
  return std::nullopt;
}

intercept::awaitable<std::optional<std::string>> decode_in_memory(std::string coding, std::string bytes, std::size_t cap) {
  intercept::Response response;
  response.headers.append("content-encoding", header_val(coding));
  response.body = intercept::Body::full(std::move(bytes));
  if (!intercept::decode_response(response)) co_return std::nullopt;
  auto collected = co_await body_transform::collect_inner(std::move(response.body), cap, std::nullopt);
  if (auto* done = std::get_if<body_transform::Complete>(&collected)) co_return std::move(done->bytes);
  co_return std::nullopt;
}

std::string header_val(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return "application/octet-stream";
  }
  return std::string(bytes);
}

}  // namespace kelvo::body_decode
