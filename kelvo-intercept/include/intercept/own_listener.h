#pragma once
// Recognising the proxy's own listener as a forwarding target: a client that asks the proxy
// to fetch from the proxy would make it forward to itself without end.
#include <functional>

#include "intercept/stream.h"

namespace kelvo::intercept {

// True for an address on the listener's port that is a loopback, unspecified or local
// interface address (or the listener's own address).
std::function<bool(const tcp::endpoint&)> own_listener_guard(tcp::endpoint listener);

}  // namespace kelvo::intercept
