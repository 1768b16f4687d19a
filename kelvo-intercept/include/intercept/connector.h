#pragma once
// Opening a connection to an origin: name lookup off the I/O threads, TCP connect with a time
// limit, and TLS with SNI and the pluggable certificate verifier.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "intercept/client_config.h"
#include "intercept/error.h"
#include "intercept/stream.h"

namespace kelvo::intercept {

struct Origin {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  // "https://host:port", host lower case, then `suffix`; reserved to its size at once, as it is
  // made for every request.
  std::string key(std::string_view suffix = {}) const;
};

// The TLS context every upstream connection of one client shares; it offers ALPN "h2" before
// "http/1.1" when `offer_h2`, else "http/1.1" alone.
std::shared_ptr<asio::ssl::context> make_client_tls_context(std::shared_ptr<CertVerifier> verifier,
                                                            bool offer_h2 = false);

// Whether the TLS handshake of `stream` chose "h2".
bool negotiated_h2(Stream& stream);

// How long an address is tried alone before the next one is tried beside it.
inline constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// A TCP connection to the first of `endpoints` that answers before `deadline`, tried in order:
// the next address starts when one fails or after `attempt_delay`, earlier ones going on, so a
// dead first address (an unreachable IPv6 one, say) costs a moment, not the whole limit.
// Errors: the last failure's I/O error, or "connect timed out" (std::errc::timed_out). Runs its
// attempts on the caller's executor, which must run one handler at a time (a strand, or a context
// run by one thread, as every connection's is).
awaitable<Result<tcp::socket>> connect_first(const std::vector<tcp::endpoint>& endpoints,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds attempt_delay = kAttemptDelay);

class Connector {
 public:
  Connector(const ClientConfig& cfg, std::shared_ptr<asio::ssl::context> tls);
  awaitable<Result<std::shared_ptr<Stream>>> connect(const Origin& origin);
  // Lookup and TCP connect only (for CONNECT tunnels).
  awaitable<Result<tcp::socket>> connect_tcp(const std::string& host, std::uint16_t port);

 private:
  awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, std::uint16_t port);
  asio::thread_pool& lookup_pool();

  const ClientConfig& cfg_;
  std::shared_ptr<asio::ssl::context> tls_;
  // Without `resolver_pool`: started by the first lookup, so that a connector that never looks
  // a name up (the configuration server's) runs no threads; shared by copies.
  struct OwnPool;
  std::shared_ptr<OwnPool> own_pool_;
};

}  // namespace kelvo::intercept
