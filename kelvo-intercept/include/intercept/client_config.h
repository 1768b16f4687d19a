#pragma once
// What the framework's client (client.h) is made with: its time limits, the pool's idle limit,
// ALPN, the certificate verifier, where lookups run, the target it refuses. Its connectors and
// pool read it too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <boost/asio/thread_pool.hpp>

#include "intercept/headers.h"
#include "intercept/limits.h"
#include "intercept/stream.h"
#include "intercept/verifier.h"

namespace kelvo::intercept {

inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kPoolIdleTimeout = std::chrono::seconds(90);

struct ClientConfig {
  HeaderCase header_case;  // title case for new names, received spelling kept
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // An upstream connection idle this long is closed (by a timer, whether its origin is asked
  // for again or not). Nothing else limits how many are kept.
  std::chrono::milliseconds pool_idle_timeout = kPoolIdleTimeout;
  // TLS offers ALPN "h2" beside "http/1.1"; an origin that picks it gets its requests as
  // streams of a session per I/O context.
  bool offer_h2 = true;
  // Judges upstream certificates; null: the usual verification against the system's roots.
  std::shared_ptr<CertVerifier> verifier;
  // Name lookups block, so they run here; null: on a small pool of the client's own.
  asio::thread_pool* resolver_pool = nullptr;
  // A resolved address that must not be connected to (the proxy's own listener).
  std::function<bool(const tcp::endpoint&)> refuse_target;
  // The generation of what upstream certificates are judged by; a pooled connection made under
  // another generation is closed instead of reused, so a changed pin or policy applies to the
  // very next request. Empty: one generation for ever.
  std::function<std::uint64_t()> policy_generation;
  // Hands out the executors of the I/O threads in turn: a long response body from an HTTP/1
  // connection is then read ahead on a thread other than its reader's (see read_ahead.h).
  // Empty: every body is read by its reader alone.
  std::function<asio::any_io_executor()> body_executor;
  Limits limits;
};

}  // namespace kelvo::intercept
