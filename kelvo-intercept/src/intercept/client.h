#pragma once
// The framework's HTTP client: HTTP/1.1 over TCP for "http"; HTTP/2 or HTTP/1.1 over TLS for
// "https", as the origin's ALPN choice says. HTTP/1 connections are pooled per origin and I/O
// context (a connection is only reused by the thread that runs its socket: borrowing another
// thread's costs a wake-up for every read and write, which halves a large download); an
// HTTP/2 session is shared by every thread, up to the streams its peer allows. Copies share
// one pool.
#include <chrono>
#include <functional>
#include <memory>
#include <boost/asio/thread_pool.hpp>

#include "intercept/error.h"
#include "intercept/headers.h"
#include "intercept/limits.h"
#include "intercept/message.h"
#include "intercept/stream.h"
#include "intercept/verifier.h"

namespace intercept {

inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kPoolIdleTimeout = std::chrono::seconds(90);

struct ClientConfig {
  HeaderCase header_case;  // title case for new names, received spelling kept
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // An upstream connection idle this long is closed (by a timer, whether its origin is asked
  // for again or not). Nothing else limits how many are kept.
  std::chrono::milliseconds pool_idle_timeout = kPoolIdleTimeout;
  // TLS offers ALPN "h2" beside "http/1.1"; an origin that picks it gets its requests as
  // streams of one shared session.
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

class Client {
 public:
  Client(asio::any_io_executor ex, ClientConfig cfg);

  // Sends `req`, whose URI must be absolute ("http" or "https") with an authority. Hop-by-hop
  // headers are dropped and "host" is added from the URI when missing; the request goes out
  // as HTTP/1.1, or as an HTTP/2 stream whose ":authority" is that "host". Returns the response head with its body streaming from the connection, which
  // goes back to the pool once that body has been read whole. Interim 1xx answers are skipped.
  // Errors are a chain: what failed, then the cause (an I/O error code, or a TLS text naming
  // the certificate problem, or the verifier's reason).
  awaitable<Result<Response>> send(Request req);

  // Idle pooled connections, and connections opened since the start, for tests and diagnostics.
  std::size_t idle_connections() const;
  std::uint64_t connections_opened() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Headers that describe one connection and never cross the proxy: "connection",
// "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer", "upgrade", and
// every name listed in "connection". "transfer-encoding" is left to the framing code.
void remove_hop_by_hop(Headers& h);

}  // namespace intercept
