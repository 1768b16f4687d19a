#pragma once
// What a relayed WebSocket message leaves in the flow record: a short preview and a size.
#include <cstdint>
#include <string>

#include "intercept/ws_message.h"

namespace kelvo::proxy {

struct WsPreview {
  std::string preview;
  std::uint64_t size = 0;
};

// Text: its first 200 characters (Unicode scalar values) and its byte length; binary:
// "<N bytes>" and N; ping, pong and close: their debug form between "<" and ">", size 0.
WsPreview ws_preview(const intercept::WsMessage& m);

}  // namespace kelvo::proxy
