#pragma once
// For tests: a Proxy on 127.0.0.1 (any free port), served by a thread of its own until the
// object goes (its shutdown token is cancelled then, and the thread joined).
#include <memory>
#include <thread>
#include <boost/asio/ip/address.hpp>

#include "intercept/proxy.h"

namespace kelvo::intercept::testing {

struct RunningProxy {
  explicit RunningProxy(std::unique_ptr<Handler> handler, ProxyConfig cfg = {})
      : proxy(tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), std::move(handler),
              std::move(cfg)) {
    asio::co_spawn(io, proxy.serve(token), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~RunningProxy() {
    token.cancel();
    runner.join();
  }
  RunningProxy(const RunningProxy&) = delete;

  asio::io_context io;
  Proxy proxy;
  async::ShutdownToken token;
  std::thread runner;
};

}  // namespace kelvo::intercept::testing
