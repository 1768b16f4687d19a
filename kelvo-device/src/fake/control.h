#pragma once
// The fake's control socket: one JSON object a line in, one answer a line out. Tests and
// scripts drive the fake with it (attach and detach devices, script pairing, inject faults).
#include <string>
#include <string_view>
#include <boost/asio/local/stream_protocol.hpp>

#include "fake/fake_device.h"

namespace kelvo::fake {

// The answer line (without its newline) to one command line.
std::string handle_control(FakeMux& mux, std::string_view line);

// Accepts control connections on `path` until the acceptor is closed.
awaitable<void> serve_control(FakeMux& mux, asio::local::stream_protocol::acceptor& acceptor);

}  // namespace kelvo::fake
