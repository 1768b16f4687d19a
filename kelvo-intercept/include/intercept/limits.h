#pragma once
// Limits of the HTTP/1 reader, on both sides of the proxy. Generous by design: they exist to
// keep slow, idle or oversized peers cheap, not to police ordinary traffic.
#include <chrono>
#include <cstddef>

namespace kelvo::intercept {

inline constexpr std::size_t kMaxRequestLine = 16 * 1024;     // longer: 414
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;     // longer head (line and fields): 431
inline constexpr auto kHeadTimeout = std::chrono::seconds(30);  // from first byte to whole head
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);  // keep-alive wait for a request
// Longest wait for the next bytes of a body (either direction) or for a response head. Long
// polls and event streams that send something within it are untouched.
inline constexpr auto kStallTimeout = std::chrono::seconds(300);
inline constexpr std::size_t kReadChunk = 256 * 1024;         // largest data frame read at once
inline constexpr std::size_t kTlsReadChunk = 64 * 1024;       // the same over TLS (records of 16 KiB)

struct Limits {
  std::size_t max_request_line = kMaxRequestLine;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
};

}  // namespace kelvo::intercept
