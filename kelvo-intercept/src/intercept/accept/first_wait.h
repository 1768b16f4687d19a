#pragma once
// A freshly accepted client connection until it sends its first byte. Thousands may sit here
// at once, so it holds its socket, a timer and one readiness wait: no coroutine, no buffer and
// no handler clone, which come only once the client speaks.
#include <chrono>
#include <memory>

#include "intercept/accept/server_state.h"

namespace kelvo::intercept {

// Called on the socket's executor once the client has sent something (or closed its side);
// `left` is what remains of the wait for the first bytes.
using FirstByteReady = void (*)(std::shared_ptr<ServerState> st, tcp::socket sock, tcp::endpoint peer,
                                std::chrono::milliseconds left);

// Waits for `sock` to become readable, then calls `ready`. When the head timeout passes first,
// or the proxy shuts down, the socket is closed instead and the connection counts as ended.
void wait_first_byte(std::shared_ptr<ServerState> st, tcp::socket sock, tcp::endpoint peer, FirstByteReady ready);

}  // namespace kelvo::intercept
