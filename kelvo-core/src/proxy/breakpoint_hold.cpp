// Holding a flow for the lease holder: the hold itself, and the request and response sides
// around it (what is shown, what an abort does, how the edit is applied).
#include "proxy/breakpoint_hold.h"

#include "body/collect.h"
#include "log/log.h"
#include "proxy/body_tee.h"
#include "proxy/header_tools.h"
#include "proxy/response_transforms.h"
#include "proxy/upstream_error.h"
#include "protocol/base64.h"
#include "protocol/protocol.h"

namespace kelvo::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// A limit too far away to be a deadline means no deadline: ten years is as good as none.
Clock::duration limit_of(std::uint64_t ms) {
  constexpr std::uint64_t kNoLimitMs = 10ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::min(ms, kNoLimitMs));
}

const protocol::FlowError kAborted{"breakpoint_aborted", "断点中断"};

intercept::Response abort_flow(TrafficState& app, std::uint64_t flow_id, const protocol::FlowError& error) {
  finalize_complete(app, flow_id, error);
  return bad_gateway(error);
}

}  // namespace

awaitable<HoldOutcome> hold_for_breakpoint(TrafficState& app, std::string_view side, std::uint64_t flow_id,
                                           protocol::BreakpointSnapshot snapshot, bool body_truncated) {
  auto& coordinator = app.breakpoint_coordinator;
  auto hold = coordinator.try_hold();
  if (!hold) co_return HoldOutcome{};
  // Armed until an answer: a drop of this wait (the client went away) abandons the token.
  breakpoint::PendingGuard guard(coordinator, hold->token);
  std::string line;
  {
    // The snapshot is not kept while waiting: a held flow costs its pending entry and its timer.
    protocol::BreakpointHit hit{hold->token, flow_id, std::string(side), std::move(snapshot), body_truncated};
    line = protocol::notify("breakpoint.hit", hit);
  }
  if (!coordinator.send_to_lease(std::move(line))) co_return HoldOutcome{};

  auto waited = co_await hold->answer.recv_for(limit_of(app.breakpoint_timeout_ms.load()));
  if (waited.timed_out) {
    // The token goes first, so a resume racing the deadline either has already answered
    // (taken below) or finds no token; only then is the holder told.
    coordinator.abandon(hold->token);
    guard.disarm();
    auto late = co_await hold->answer.recv_for(Clock::duration::zero());
    if (!late.value) {
      coordinator.send_to_lease(protocol::notify("breakpoint.timedOut", nlohmann::json{{"token", hold->token}}));
      co_return HoldOutcome{};
    }
    waited = std::move(late);
  }
  guard.disarm();
  if (!waited.value) co_return HoldOutcome{};
  switch (waited.value->kind) {
    case breakpoint::ResumeAction::Kind::Continue: co_return HoldOutcome{HoldOutcome::Kind::resumed, std::move(waited.value->edited)};
    case breakpoint::ResumeAction::Kind::Abort: co_return HoldOutcome{HoldOutcome::Kind::aborted, std::nullopt};
    case breakpoint::ResumeAction::Kind::LeaseLost: break;
  }
  co_return HoldOutcome{};
}

awaitable<ResponseHold> hold_response_breakpoint(TrafficState& app, const TargetCtx& target, intercept::Headers& headers,
                                                 unsigned& status, std::optional<std::string>* body,
                                                 std::uint64_t flow_id) {
  const bool shown = body && *body;
  protocol::BreakpointSnapshot snapshot{target.method, target.url, headers_vec(headers),
                                        shown ? protocol::base64_encode(**body) : std::string(),
                                        static_cast<std::uint16_t>(status)};
  auto held = co_await hold_for_breakpoint(app, "response", flow_id, std::move(snapshot), !shown);
  if (held.kind == HoldOutcome::Kind::aborted) co_return ResponseHold{abort_flow(app, flow_id, kAborted), {}};
  if (held.kind == HoldOutcome::Kind::passed || !held.edit) co_return ResponseHold{};
  auto flags = apply_response_edit(headers, status, shown ? &**body : nullptr, *held.edit);
  if (flags.headers_changed || flags.status_changed || flags.body_changed) {
    auto store = app.flow_store.lock();
    store->mark_modified(flow_id, "breakpoint");
  }
  co_return ResponseHold{std::nullopt, flags};
}

awaitable<RequestHold> hold_request_breakpoint(TrafficState& app, intercept::Request& req, const intercept::Uri& client_url,
                                               std::uint64_t flow_id) {
  if (!app.breakpoint_coordinator.holder()) co_return RequestHold{};
  const std::uint64_t timeout_ms = app.breakpoint_timeout_ms.load();
  const auto deadline = Clock::now() + limit_of(timeout_ms);
  // Reading the body is what sends an awaited "100 Continue", so the snapshot gets the body.
  const protocol::FlowError client_gone{"stream_error", "客户端上行中断"};
  body::CollectResult collected;
  try {
    auto collecting = body::collect_inner(std::move(req.body), kInMemoryCap, deadline);
    collected = co_await std::move(collecting);
  } catch (const boost::system::system_error& e) {
    // Cancelled because the client left: the same record as when the read itself saw it go,
    // whichever of the two noticed first.
    if (e.code() == boost::asio::error::operation_aborted) abort_flow(app, flow_id, client_gone);
    throw;
  }
  if (std::holds_alternative<body::Failed>(collected))
    co_return RequestHold{abort_flow(app, flow_id, client_gone), false};
  if (auto* late = std::get_if<body::TimedOut>(&collected)) {
    log::get("kelvo_core")->debug("request breakpoint collect stalled after {}ms, pass through", timeout_ms);
    req.body = intercept::Body::prefix_then(std::move(late->prefix), std::move(late->rest));
    co_return RequestHold{};
  }
  std::string bytes;
  std::optional<intercept::Body> rest;  // set when the body was cut at the cap
  if (auto* whole = std::get_if<body::Complete>(&collected)) {
    bytes = std::move(whole->bytes);
  } else {
    auto& capped = std::get<body::Capped>(collected);
    bytes = std::move(capped.prefix);
    rest = std::move(capped.rest);
  }
  const bool truncated = rest.has_value();

  protocol::BreakpointSnapshot snapshot{req.method, client_url.to_string(), headers_vec(req.headers),
                                        truncated ? std::string() : protocol::base64_encode(bytes), std::nullopt};
  auto held = co_await hold_for_breakpoint(app, "request", flow_id, std::move(snapshot), truncated);
  if (held.kind == HoldOutcome::Kind::aborted) co_return RequestHold{abort_flow(app, flow_id, kAborted), false};

  RequestHold out;
  if (held.edit) {
    const std::string method_before = req.method;
    const bool changed = apply_request_edit(req.headers, req.method, truncated ? nullptr : &bytes, *held.edit);
    out.url_edited = apply_url_edit(req.uri, client_url, *held.edit);
    if (changed || out.url_edited) {
      auto store = app.flow_store.lock();
      store->mark_modified(flow_id, "breakpoint");
    }
    if (out.url_edited || req.method != method_before) {
      const intercept::Uri& shown = out.url_edited ? req.uri : client_url;
      protocol::FlowMetaUpdated meta{flow_id, req.method, shown.scheme.empty() ? "http" : shown.scheme, host_of(shown),
                                     path_query_or_root(shown)};
      bool updated = false;
      {
        auto store = app.flow_store.lock();
        updated = store->update_request_meta(flow_id, meta.method, meta.scheme, meta.host, meta.path);
      }
      if (updated) app.emit(protocol::notify("flow.metaUpdated", meta));
    }
  }
  req.body = truncated ? intercept::Body::prefix_then(std::move(bytes), std::move(*rest))
                       : intercept::Body::full(std::move(bytes));
  co_return out;
}

}  // namespace kelvo::proxy
