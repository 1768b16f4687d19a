#include "intercept/http1/answer.h"

#include <spdlog/spdlog.h>

#include "intercept/http1/conn.h"
#include "intercept/http1/write.h"
#include "intercept/message/final_status.h"

namespace kelvo::intercept {

awaitable<bool> write_response(const ProxyConfig& cfg, ServerConn& conn, Response& resp, std::string_view method, bool peer_http11,
                               bool close) {
  conn.response_started = true;
  resp.status = final_status(resp.status);
  auto framing = plan_framing(resp.headers, resp.body,
                              {.no_body = response_has_no_body(method, resp.status), .is_request = false, .peer_http11 = peer_http11});
  if (framing.kind == WriteFraming::Kind::until_close) close = true;
  if (close) {
    resp.headers.set("connection", "close");
  } else if (!peer_http11) {
    resp.headers.set("connection", "keep-alive");
  }
  auto head = response_head(resp, cfg.header_case);
  // A client that takes nothing of the response for the stall limit is given up, as a peer is
  // on every other side.
  auto sent = co_await write_message(*conn.stream, head, resp.body, framing, cfg.header_case,
                                     cfg.limits.stall_timeout);
  if (!sent.ok()) {
    if (sent.outcome == BodyWrite::Outcome::body_error)
      spdlog::debug("response body failed mid-stream: {}", sent.error.to_string());
    co_return false;
  }
  co_return !close;
}

}  // namespace kelvo::intercept
