#pragma once
// The one object through which the proxy framework reaches the service: the request hook, the
// response hook, the upstream-error hook, the CONNECT decision and the WebSocket message hook. The framework clones it per
// connection and per request; a clone's `current_flow` and `current_target` belong to the
// request it serves (its recorder holds the flow), while the state is shared by all copies. An
// upgrade's messages come to the clone that ran its request hook, so its flow is found there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "intercept/handler.h"
#include "protocol/messages.h"
#include "proxy/host_map.h"
#include "proxy/recorder.h"
#include "proxy/target.h"
#include "state/traffic_state.h"

namespace kelvo::proxy {

using intercept::awaitable;

class FlowHandler final : public intercept::Handler {
 public:
  // `finalize_ex` runs the flows' finalisation (the in-memory decode), away from the I/O threads.
  FlowHandler(std::shared_ptr<TrafficState> state, async::Executor finalize_ex);

  std::unique_ptr<intercept::Handler> clone() const override;

  awaitable<intercept::RequestOutcome> on_request(const intercept::RequestContext& ctx,
                                                  intercept::Request req) override;
  awaitable<intercept::Response> on_response(const intercept::RequestContext& ctx,
                                             intercept::Response resp) override;
  awaitable<intercept::Response> on_upstream_error(const intercept::RequestContext& ctx,
                                                   intercept::Error err) override;
  awaitable<bool> should_intercept(const intercept::RequestContext& ctx,
                                   const intercept::Request& connect) override;
  // Records a relayed message on the flow of its upgrade, held by this clone; the first one
  // completes that flow with 101. The notifications of what it recorded wait for
  // `after_ws_message`, once the message is on its way.
  void on_ws_message(const intercept::RequestContext& ctx, intercept::WsDirection dir,
                     const intercept::WsMessage& msg) override;
  void after_ws_message() override;

 private:
  awaitable<intercept::Response> finish_response(intercept::Response resp, bool body_usable);
  // The answer of a request rule or of a local mapping, when one answers `req` in the upstream's
  // place.
  awaitable<std::optional<intercept::Response>> own_answer(intercept::Request& req, RequestRoad& road);
  void register_client(const intercept::tcp::endpoint& peer);
  // The client's "ip:port", worked out once per connection.
  const std::string& client_addr(const intercept::tcp::endpoint& peer);
  void begin_flow(const intercept::RequestContext& ctx, const intercept::Request& req, const RequestRoad& road);

  // What the requests of one client connection share: the peer's address text, and whether
  // the status knows its address already. Made for the connection's copy, shared by the copies
  // made from it (its requests), all of which run on the connection's thread.
  struct ClientMemo {
    std::optional<intercept::tcp::endpoint> peer;
    std::string addr_text;
    bool registered = false;
    MappingMemo mapping;
  };
  std::shared_ptr<ClientMemo> client_;
  ClientMemo& memo();

  Recorder rec_;  // this request's flow
  std::optional<TargetCtx> current_target_;
  bool ws_upgrade_ = false;  // this request asked for a WebSocket
  // What the message hook recorded for the message being relayed, still to be announced.
  Recorder::WsRecorded ws_recorded_;
};

}  // namespace kelvo::proxy
