#pragma once
// The fake's own reading and writing of the multiplexer's and lockdown's frames.
#include <cstdint>
#include <optional>

#include "transport/stream.h"
#include "async/asio.h"
#include "wir/plist_value.h"

namespace kelvo::fake {

using async::awaitable;
using wir::Bytes;
namespace plist = wir::plist;

inline constexpr std::uint32_t kFrameLimit = 16 * 1024 * 1024;

struct MuxFrame {
  std::uint32_t tag = 0;
  std::uint32_t version = 0;
  std::uint32_t type = 0;
  plist::Dict body;
};

// Nothing at the end of the connection or on a frame the fake cannot read.
awaitable<std::optional<MuxFrame>> read_mux(transport::Stream& s);
awaitable<bool> write_mux(transport::Stream& s, std::uint32_t tag, const plist::Dict& body);
Bytes mux_bytes(std::uint32_t tag, const Bytes& payload);

awaitable<std::optional<plist::Dict>> read_plist_frame(transport::Stream& s);
awaitable<bool> write_plist_frame(transport::Stream& s, const plist::Dict& body, bool binary = false);
Bytes be_frame(const Bytes& payload);

awaitable<bool> write_bytes(transport::Stream& s, const Bytes& b);
// Reads and drops whatever comes until the peer goes.
awaitable<void> drain(transport::Stream& s);

}  // namespace kelvo::fake
