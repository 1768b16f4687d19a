#pragma once
// The framework's server: accepts on a listener, serves HTTP/1.1 and HTTP/2 clients and calls
// the application's hooks for every request (see handler.h). Entry point of the framework. Its
// hooks make it a proxy, or, when they answer every request themselves, an origin server (as
// kelvo-core's configuration server is).
#include <memory>
#include <variant>

#include "intercept/client.h"
#include "intercept/error.h"
#include "intercept/handler.h"
#include "intercept/proxy_config.h"
#include "async/shutdown_token.h"

namespace kelvo::intercept {

class Proxy {
 public:
  Proxy(tcp::acceptor listener, std::unique_ptr<Handler> handler, ProxyConfig cfg = {});
  ~Proxy();

  // Accepts until `shutdown` is cancelled; then stops accepting, lets the requests in flight
  // finish (idle connections and tunnels are closed) and returns. Each connection runs as one
  // coroutine on `connection_executor()` (or on a strand of the listener's executor).
  awaitable<Result<std::monostate>> serve(async::ShutdownToken shutdown);

  tcp::endpoint local_endpoint() const;
  // Client connections being served now.
  // The framework's forwarding client (a handle on its pool), for requests the application
  // sends itself.
  Client client() const;

 private:
  struct State;
  tcp::acceptor listener_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::intercept
