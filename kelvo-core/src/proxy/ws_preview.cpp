#include "proxy/ws_preview.h"

namespace kelvo::proxy {
namespace {
constexpr std::size_t kPreviewChars = 200;

// The bytes of the first `chars` characters of valid UTF-8 (the relay passes only valid text).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (seen == chars) break;
    ++seen;
  }
  return i;
}
}  // namespace

WsPreview ws_preview(const intercept::WsMessage& m) {
  using intercept::WsKind;
  switch (m.kind) {
    case WsKind::text:
      return {std::string(m.payload.substr(0, prefix_bytes(m.payload, kPreviewChars))), m.payload.size()};
    case WsKind::binary:
      return {"<" + std::to_string(m.payload.size()) + " bytes>", m.payload.size()};
    default:
      return {"<" + intercept::debug_text(m) + ">", 0};
  }
}

}  // namespace kelvo::proxy
