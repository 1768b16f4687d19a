#include "intercept/http1/origin.h"

#include "intercept/http1/framing.h"
#include "intercept/http1/write.h"

namespace kelvo::intercept {

void Http1Session::done(bool reusable) {
  if (!reusable) {
    retire();
    conn_->stream->close();
  }
  release();
  if (reusable && on_idle) on_idle(shared_from_this());
}

void Http1Session::close() {
  retire();
  auto conn = conn_;
  asio::post(conn->stream->get_executor(), [conn] { conn->stream->close(); });
}

// A connection that became readable while idle was closed by the server or got bytes no
// request asked for (past a response's end, or sent later): either way the next answer read
// from it could be those bytes, so it carries no more requests. Over TLS what OpenSSL holds
// counts as well as the socket; a rare post-handshake message only costs a new connection.
// Asking is a system call on every reuse. A connection idle for a moment only, taken for a
// request that can go out again, is not asked: a close meanwhile fails that request before
// the origin read any of it, and it is resent; unasked bytes are what a server sends
// once it has been idle for its own timeout, far longer.
bool Http1Session::looks_alive(bool can_resend) {
  constexpr auto kTrustedIdle = std::chrono::milliseconds(100);
  if (conn_->broken || conn_->buffer.size() > 0) return false;
  if (can_resend && Clock::now() - idle_since() < kTrustedIdle) return true;
  return !conn_->stream->readable_now();
}

awaitable<UpstreamSession::Sent> Http1Session::send(Request& req) {
  auto self = shared_from_this();
  const bool reused = used_;
  used_ = true;
  auto framing = plan_framing(req.headers, req.body, {.no_body = false, .is_request = true, .peer_http11 = true});
  const std::string head = request_head(req, req.uri.path_and_query, header_case_);
  const bool replayable = framing.kind == WriteFraming::Kind::none;

  auto sent = co_await write_message(*conn_->stream, head, req.body, framing, header_case_, limits_.stall_timeout);
  if (sent.outcome == BodyWrite::Outcome::write_error && !sent.wrote_any && replayable) {
    done(false);
    co_return Sent{Error("error sending request").caused_by(std::move(sent.error)), reused};
  }
  if (sent.outcome == BodyWrite::Outcome::write_error && timed_out(sent.error)) {
    // An origin that takes nothing for the limit is not waited for again for its answer.
    done(false);
    co_return Sent{Error("error writing request body to upstream").caused_by(stalled("request body upload", limits_.stall_timeout))};
  }
  if (sent.outcome == BodyWrite::Outcome::body_error) {
    done(false);
    co_return Sent{Error("error reading request body").caused_by(std::move(sent.error))};
  }
  auto head_in = co_await read_response(conn_, req.method, limits_);
  if (!head_in) {
    done(false);
    // A stale pooled connection closes at once; one that went quiet got the request, and
    // waiting for a second one would double the wait.
    const bool retry = reused && replayable && !timed_out(head_in.error());
    if (!sent.ok()) co_return Sent{Error("error sending request body").caused_by(std::move(sent.error)), retry};
    co_return Sent{head_in.error(), retry};
  }
  const bool reusable = head_in->keep_alive && sent.ok();
  Response resp = std::move(head_in->response);
  if (resp.body.is_end()) {
    done(reusable);
  } else {
    // The body holds the session until it ends or is dropped (its end always runs this once).
    conn_->on_body_end = [self, reusable](bool clean) { self->done(clean && reusable); };
  }
  co_return Sent{std::move(resp)};
}

}  // namespace kelvo::intercept
