#include "intercept/ws_message.h"

namespace kelvo::intercept {

std::string debug_text(const WsMessage& m) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (m.kind) {
    case WsKind::text:
      return "text " + std::to_string(m.payload.size()) + " bytes";
    case WsKind::binary:
      return "binary " + std::to_string(m.payload.size()) + " bytes";
    case WsKind::ping:
    case WsKind::pong: {
      std::string out = m.kind == WsKind::ping ? "ping" : "pong";
      if (!m.payload.empty()) out += ' ';
      for (unsigned char c : m.payload) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out;
    }
    case WsKind::close: {
      std::string out = "close";
      if (m.close_code) out += " " + std::to_string(*m.close_code);
      if (!m.payload.empty()) out += " " + std::string(m.payload);
      return out;
    }
  }
  return {};
}

}  // namespace kelvo::intercept
