// The response hook and the response finishing of answers the request hook makes itself: the
// response rules, then the final head recorded and the body teed into the flow.
#include "proxy/body_tee.h"
#include "proxy/handler.h"
#include "proxy/header_tools.h"
#include "proxy/response_transforms.h"

namespace kelvo::proxy {

intercept::Response FlowHandler::record_and_tee(intercept::Response resp) {
  if (!current_flow_) return resp;
  {
    auto store = state_->flow_store.lock();
    store->set_response(*current_flow_, static_cast<std::uint16_t>(resp.status),
                        std::string(intercept::version_text(resp.version)), headers_vec(resp.headers));
  }
  resp.body = body_tee::tee(std::move(resp.body), state_, *current_flow_, true, ex_);
  return resp;
}

awaitable<intercept::Response> FlowHandler::finish_response(intercept::Response resp, bool body_usable) {
  TargetCtx target = *current_target_;
  auto out = co_await apply_resp_transforms(current_flow_, std::move(resp), *state_, target, body_usable);
  if (out.aborted) co_return std::move(out.response);
  co_return record_and_tee(std::move(out.response));
}

awaitable<intercept::Response> FlowHandler::on_response(const intercept::RequestContext&, intercept::Response resp) {
  // Without a target (a WebSocket upgrade) no rule applies, but the flow is still completed by
  // its response, whatever the status: an upgrade refused upstream must not stay open.
  if (!current_target_) co_return record_and_tee(std::move(resp));
  intercept::Response out = co_await finish_response(std::move(resp), true);
  co_return out;
}

}  // namespace kelvo::proxy
