#pragma once
// The proxy: serves HTTP/1.1 proxy clients on a listener and calls the application's hooks
// for every request (see handler.h). Entry point of the framework.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "intercept/client.h"
#include "intercept/error.h"
#include "intercept/handler.h"
#include "intercept/limits.h"
#include "intercept/tls_accept.h"
#include "kasync/shutdown_token.h"

namespace intercept {

struct ProxyConfig {
  // What the server is called in its log lines ("<name> accept: ...").
  std::string name = "proxy";
  Limits limits;
  HeaderCase header_case;  // how names are spelled in what is written to clients
  // The framework's own forwarding client. When `refuse_target` is empty the proxy's own
  // listener is refused.
  ClientConfig client;
  // Terminates TLS in intercepted tunnels; null: such tunnels are relayed untouched.
  std::shared_ptr<TlsAcceptor> tls_acceptor;
  // Where each accepted connection runs. Each executor it hands out must be run by one thread
  // (an io_context of its own), which serialises a connection's work as a strand would, so it
  // is used as it is: a strand would lock and queue on every completion for nothing. Handing
  // out such contexts in turn keeps every connection on one thread. Empty: a strand of the
  // listener's executor.
  std::function<asio::any_io_executor()> connection_executor;
};

class Proxy {
 public:
  Proxy(tcp::acceptor listener, std::unique_ptr<Handler> handler, ProxyConfig cfg = {});
  ~Proxy();

  // Accepts until `shutdown` is cancelled; then stops accepting, lets the requests in flight
  // finish (idle connections and tunnels are closed) and returns. Each connection runs as one
  // coroutine on `connection_executor()` (or on a strand of the listener's executor).
  awaitable<Result<std::monostate>> serve(kasync::ShutdownToken shutdown);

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

}  // namespace intercept
