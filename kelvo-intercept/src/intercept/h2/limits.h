#pragma once
// The HTTP/2 limits of each role, in one place: the server of our clients' connections and the
// client of an origin's connection share one driver but not these values.
#include <cstddef>
#include <cstdint>

namespace kelvo::intercept {

struct H2RoleLimits {
  // Streams at once: announced to clients (server), used at most whatever the origin allows.
  std::uint32_t max_concurrent_streams;
  // Receive windows: what one stream's body, and the whole connection, may have waiting unread.
  std::int32_t stream_window;
  std::int32_t connection_window;
  // Queued PING and SETTINGS answers beyond this mark a peer that floods without reading.
  std::size_t max_queued_acks;
  // CONTINUATION frames after one HEADERS: more mean a peer that never ends its block.
  std::size_t max_continuations;
};

// Clients' connections: many of them, so a small window per stream.
inline constexpr H2RoleLimits kH2ServerLimits{
    .max_concurrent_streams = 100,
    .stream_window = 256 << 10,
    .connection_window = 16 << 20,
    .max_queued_acks = 1000,
    .max_continuations = 8,
};

// Origins' connections: few, each carrying many clients' responses.
inline constexpr H2RoleLimits kH2OriginLimits{
    .max_concurrent_streams = 100,
    .stream_window = 1 << 20,
    .connection_window = 16 << 20,
    .max_queued_acks = 100,
    .max_continuations = 64,
};

// A client whose resets outnumber its completed streams by this much is sent away.
inline constexpr std::uint64_t kH2ServerResetsAhead = 100;

}  // namespace kelvo::intercept
