#pragma once
// Assembly of the interception proxy: the upstream certificate verifier, the shared upstream
// client (stored once in TrafficState), the FlowHandler and the framework over the listener.
#include <functional>
#include <memory>

#include "ca/ca.h"
#include "intercept/error.h"
#include "intercept/proxy.h"
#include "state/traffic_state.h"

namespace kelvo::proxy {

// The assembled proxy, not yet serving; `serve` it with the state's shutdown token.
intercept::Result<std::unique_ptr<intercept::Proxy>> build_proxy(std::shared_ptr<TrafficState> state,
                                                                 const ca::CaHandle& ca,
                                                                 intercept::tcp::acceptor listener,
                                                                 std::function<async::Executor()> connection_executor = {});

}  // namespace kelvo::proxy
