#pragma once
// The TLS probe behind "upstream.probe": connects to an upstream, completes a TLS handshake
// that accepts any certificate, and reports the leaf certificate, so that the front-end can
// offer its fingerprint as a pin.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "tls/probe_result.h"

namespace kelvo::tls {

inline constexpr std::chrono::milliseconds kProbeTimeLimit{10000};

// Lookup, TCP connect (each resolved address in turn) and handshake together must finish
// within `limit`. A DNS name is sent as SNI, an IP address is not; any other host fails with
// "invalid dns name" before anything is sent. Errors are the underlying library's texts,
// except "could not resolve to any address", "no peer certificate" and the time-limit text.
// Runs on the caller's executor; holds no lock.
async::awaitable<ProbeOutcome> probe_upstream(std::string host, std::uint16_t port,
                                               std::chrono::milliseconds limit = kProbeTimeLimit);

// "probe 超时（10s）：host:port 无响应", with the whole seconds of the limit.
std::string probe_timeout_text(std::chrono::milliseconds limit, std::string_view host, std::uint16_t port);

}  // namespace kelvo::tls
