#include "proxy/handler.h"

namespace kelvo::proxy {

FlowHandler::FlowHandler(std::shared_ptr<AppState> state, std::shared_ptr<intercept::Client> client,
                         kasync::Executor ex)
    : client_(std::move(client)), state_(std::move(state)), ws_flows_(std::make_shared<WsFlows>()), ex_(std::move(ex)) {}

// Copies carry the request's flow and a deep copy of its target; the pool, the state and the
// WebSocket map are shared.
std::unique_ptr<intercept::Handler> FlowHandler::clone() const { return std::make_unique<FlowHandler>(*this); }

}  // namespace kelvo::proxy
