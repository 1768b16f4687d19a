#include "intercept/handler.h"

namespace kelvo::intercept {

Response bad_gateway_response(const Error& err) {
  Response r;
  r.status = 502;
  r.headers.append("content-type", "text/plain; charset=utf-8");
  r.body = Body::full(err.to_string());
  return r;
}

awaitable<Response> Handler::on_upstream_error(const RequestContext&, Error err) { co_return bad_gateway_response(err); }

}  // namespace kelvo::intercept
