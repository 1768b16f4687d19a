#include "intercept/leaf_acceptor.h"
#include "intercept/own_listener.h"
#include "proxy/blocking_pool.h"
#include "proxy/handler.h"
#include "proxy/proxy.h"
#include "tls/upstream_verifier.h"

namespace kelvo::proxy {

intercept::Result<std::unique_ptr<intercept::Proxy>> build_proxy(std::shared_ptr<TrafficState> state,
                                                                 const ca::CaHandle& ca,
                                                                 intercept::tcp::acceptor listener,
                                                                 std::function<async::Executor()> connection_executor) {
  auto verifier = tls::UpstreamVerifier::create(tls::MappingHandle(state, &state->mapping_table));
  if (!verifier) return intercept::Error(verifier.error());

  // One client for every upstream request (the framework's forwards, mapped ones included, and
  // resend), so one pool; every upstream TLS connection is judged by the same verifier; names
  // go out in Title-Case and keep the spelling they arrived in.
  intercept::ClientConfig client_cfg;
  client_cfg.header_case = {.title_case = true, .preserve = true};
  client_cfg.verifier = *verifier;
  client_cfg.resolver_pool = &blocking_pool();
  // The client lives no longer than the state: it is kept in it and in a proxy whose handler
  // holds the state.
  client_cfg.policy_generation = [s = state.get()] { return s->mapping_generation.load(std::memory_order_relaxed); };
  intercept::error_code ec;
  auto own = listener.local_endpoint(ec);
  if (!ec) client_cfg.refuse_target = intercept::own_listener_guard(own);
  client_cfg.body_executor = connection_executor;
  const std::chrono::milliseconds stall(state->stall_timeout_ms.load());
  client_cfg.limits.stall_timeout = stall;

  auto authority = intercept::CertAuthority::create(ca.cert.get(), ca.key.get());
  if (!authority) return authority.error();

  intercept::ProxyConfig cfg;
  cfg.client = client_cfg;
  cfg.limits.stall_timeout = stall;
  cfg.tls_acceptor = std::make_shared<intercept::LeafTlsAcceptor>(std::move(*authority));
  cfg.connection_executor = std::move(connection_executor);
  auto handler = std::make_unique<FlowHandler>(state, blocking_pool().get_executor());
  auto proxy = std::make_unique<intercept::Proxy>(std::move(listener), std::move(handler), cfg);
  state->upstream_client.set(std::make_shared<intercept::Client>(proxy->client()));  // a client set earlier stays
  return proxy;
}

}  // namespace kelvo::proxy
