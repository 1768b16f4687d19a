#pragma once
// The device's side of TLS: it presents the certificate the host issued over its key and asks
// for the host's certificate, which must be the one it trusted at pairing.
#include <string>

#include "fake/fake_device.h"
#include "fake/fake_state.h"

namespace kelvo::fake {

// The TLS stream once the handshake is done and the host's certificate is the trusted one;
// null otherwise.
awaitable<StreamPtr> serve_tls(StreamPtr lower, const FakeMux::Device& device, const FakeMux::Host& host);

}  // namespace kelvo::fake
