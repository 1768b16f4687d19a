// The mapped forward: requests for a mapped domain go out through the shared upstream client,
// as HTTP/1.1, with one merged "cookie" and the "host" the client addressed.
#include "proxy/body_tee.h"
#include "proxy/handler.h"
#include "proxy/header_tools.h"
#include "proxy/upstream_error.h"

namespace kelvo::proxy {

awaitable<intercept::Response> FlowHandler::mapped_forward(intercept::Request req, const intercept::Uri& client_url) {
  merge_cookie_headers(req.headers);
  req.version = intercept::Version::http_1_1;
  set_host_from_authority(req.headers, client_url);
  if (current_flow_) req.body = body_tee::tee(std::move(req.body), state_, *current_flow_, false, ex_);
  auto sent = co_await client_->send(std::move(req));
  if (!sent) {
    FlowError error = classify_legacy(sent.error());
    if (current_flow_) body_tee::finalize_complete(*state_, *current_flow_, error);
    co_return bad_gateway(error);
  }
  intercept::Response out = co_await finish_response(std::move(*sent), true);
  co_return out;
}

}  // namespace kelvo::proxy
