#pragma once
// The framework's HTTP client: HTTP/1.1 over TCP for "http"; HTTP/2 or HTTP/1.1 over TLS for
// "https", as the origin's ALPN choice says. Connections and HTTP/2 sessions are pooled per
// origin and I/O context (one is only reused by the thread that runs its socket: borrowing
// another thread's costs a wake-up for every read and write, which halves a large download);
// an HTTP/2 session carries its thread's requests up to the streams its peer allows. Copies
// share one pool.
#include <chrono>
#include <functional>
#include <memory>
#include <boost/asio/thread_pool.hpp>

#include "intercept/client_config.h"
#include "intercept/error.h"
#include "intercept/headers.h"
#include "intercept/limits.h"
#include "intercept/message.h"
#include "intercept/stream.h"
#include "intercept/verifier.h"

namespace kelvo::intercept {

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

}  // namespace kelvo::intercept
