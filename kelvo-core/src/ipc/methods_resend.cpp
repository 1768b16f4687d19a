// "request.send": the front-end sends a request again as a new flow. The reply carries the
// flow id at once; the outcome comes as notifications.
#include "ipc/method_groups.h"
#include "ipc/params.h"
#include "proxy/resend.h"
#include "state/traffic_state.h"

namespace kelvo::ipc {
namespace {

async::awaitable<Reply> request_send(std::shared_ptr<TrafficState> state, Call& call) {
  auto p = read_params<RequestSendParams>(call.params);
  if (!p) co_return bad_params(p.error());
  RepeatedFlowParams repeated;
  if (call.params.is_object()) {
    auto r = read_params<RepeatedFlowParams>(call.params);
    if (!r) co_return bad_params(r.error());
    repeated = *r;
  }
  // The task runs on this connection's executor but is not tied to the connection.
  auto ex = co_await async::asio::this_coro::executor;
  auto started = proxy::start_resend(std::move(state), p->method, p->url, p->headers,
                                     p->body_b64, ex, repeated.flow_id);
  if (auto* e = std::get_if<proxy::ResendError>(&started)) co_return Reply::fail(e->code, e->message);
  co_return Reply::ok({{"flowId", std::get<std::uint64_t>(started)}});
}

}  // namespace

MethodGroup<TrafficState> resend_methods() {
  MethodGroup<TrafficState> group;
  group.add_async("request.send", request_send);
  return group;
}

}  // namespace kelvo::ipc
