#include "body/decode.h"

#include <variant>

#include "body/collect.h"
#include "intercept/decode_body.h"
#include "intercept/headers.h"
#include "intercept/message.h"

namespace kelvo::body {

intercept::awaitable<std::optional<std::string>> decode_in_memory(std::string coding, std::string bytes, std::size_t cap) {
  intercept::Response response;
  response.headers.append("content-encoding", header_val(coding));
  response.body = intercept::Body::full(std::move(bytes));
  if (!intercept::decode_response(response)) co_return std::nullopt;
  auto collected = co_await body::collect_inner(std::move(response.body), cap, std::nullopt);
  if (auto* done = std::get_if<body::Complete>(&collected)) co_return std::move(done->bytes);
  co_return std::nullopt;
}

std::string header_val(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return "application/octet-stream";
  }
  return std::string(bytes);
}

}  // namespace kelvo::body
