#pragma once
// One WebSocket message as the message hook sees it, whichever side sent it, and the limits
// of the relay.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::intercept {

enum class WsKind { text, binary, ping, pong, close };
enum class WsDirection { client_to_server, server_to_client };

// The largest message and the largest single frame the relay takes; larger closes both sides
// with 1009.
inline constexpr std::size_t kWsMaxMessage = 64u * 1024 * 1024;
inline constexpr std::size_t kWsMaxFrame = 16u * 1024 * 1024;

struct WsMessage {
  WsKind kind = WsKind::text;
  // The payload: the whole message for text (valid UTF-8) and binary, the frame's application
  // data for ping and pong, the reason text for close.
  std::string_view payload;
  // Close only: the status code the peer sent, none when its close frame was empty.
  std::optional<std::uint16_t> close_code{};
};

// A short rendering for logs and previews: "ping 6869" (payload in hex), "pong", "close 1000
// bye", "close"; "text 5 bytes" and "binary 5 bytes" for data.
std::string debug_text(const WsMessage& m);

}  // namespace kelvo::intercept
