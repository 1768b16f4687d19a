#include "core/run_core.h"

#include <boost/asio/execution.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include "ca/ca.h"
#include "config_http/config_http.h"
#include "core/socket_prep.h"
#include "core/test_limits.h"
#include "wir_manager/bridge.h"
#include "ipc/server.h"
#include "log/log.h"
#include "proxy/proxy.h"
#include "protocol/json_text.h"

namespace kelvo::core {
namespace asio = async::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A TCP listener on 0.0.0.0 with address reuse and the system's largest backlog: a burst of
// connections beyond a small queue is dropped and each client waits a second to retry.
async::TextResult<tcp::acceptor> bind_tcp(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "bind 0.0.0.0:" + std::to_string(port) + ": " + ec.message();
  return acc;
}

}  // namespace

std::string addr_text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Every failure returns its text at once: there is no result filled on the way, whose default
// would read as a started service.
async::awaitable<async::TextResult<CoreHandles>> run_core(CoreOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));

  auto state = AppState::create();
  apply_test_limits(*state, *state);

  auto ca = ca::load_or_create(opts.state_dir);
  if (!ca) co_return ca.error();

  auto proxy_acc = bind_tcp(io, opts.proxy_port);
  if (!proxy_acc) co_return proxy_acc.error();
  auto config_acc = bind_tcp(io, opts.config_port);
  if (!config_acc) co_return config_acc.error();
  auto proxy_addr = proxy_acc->local_endpoint();
  auto config_addr = config_acc->local_endpoint();

  auto socket_path = opts.socket ? *opts.socket : opts.state_dir / "run" / "core.sock";

  {
    auto status = state->runtime_status.write();
    status->proxy_addr = addr_text(proxy_addr);
    status->config_addr = addr_text(config_addr);
    status->ca_fingerprint = ca->fingerprint;
    status->ca_cert_pem = ca->cert_pem;
    status->ca_der_b64 = ca->der_b64;
  }

  auto ipc = bind_ipc_socket(opts.ipc_context ? *opts.ipc_context : io, socket_path);
  if (!ipc) co_return ipc.error();

  auto ipc_life = ipc::spawn_ipc_server(std::move(*ipc), state);
  config_http::spawn_config_server(std::move(*config_acc), {state, state}, state->shutdown_token);
  auto wir = wir_manager::spawn_wir({state, state, state->shutdown_token}, ex);

  auto built = proxy::build_proxy(state, *ca, std::move(*proxy_acc), opts.connection_executor);
  if (!built) co_return built.error().to_string();

  auto proxy_failed = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      ex,
      [proxy = std::shared_ptr<intercept::Proxy>(std::move(built.value())), state,
       proxy_failed]() -> async::awaitable<void> {
        auto served = co_await proxy->serve(state->shutdown_token);
        if (!served) {
          log::get("kelvo_core")->error("proxy exited: {}", served.error().to_string());
          proxy_failed->store(true);
          state->shutdown_token.cancel();
        }
      },
      asio::detached);

  log::get("kelvo_core")
      ->info("kelvo-core ready proxy_addr={} config_addr={} socket_path={}", addr_text(proxy_addr),
             addr_text(config_addr), protocol::json_string(socket_path.string()));

  co_return CoreHandles{proxy_addr, config_addr, socket_path, state, proxy_failed, ipc_life, wir};
}

}  // namespace kelvo::core
