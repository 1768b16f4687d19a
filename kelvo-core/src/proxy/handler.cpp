// The hooks of the proxy framework. The request hook maps the host, registers the client,
// records the flow, applies request rules, answers from a local file or forwards; rules, flow
// records and TargetCtx use the URL as the client sent it, before mapping. The recording
// itself is the Recorder's.
#include "proxy/handler.h"

#include "proxy/body_tee.h"
#include "proxy/connect_decision.h"
#include "proxy/header_tools.h"
#include "proxy/map_local.h"
#include "proxy/request_rules.h"
#include "proxy/upstream_error.h"
#include "protocol/protocol.h"

namespace kelvo::proxy {

FlowHandler::FlowHandler(std::shared_ptr<TrafficState> state, async::Executor ex)
    : rec_(std::move(state), std::move(ex)) {}

// Copies carry the request's flow and a deep copy of its target; the state and the client memo
// are shared. A copy without a memo is a connection's: it gets its own,
// which its requests' copies then share.
std::unique_ptr<intercept::Handler> FlowHandler::clone() const {
  auto copy = std::make_unique<FlowHandler>(*this);
  if (!copy->client_) copy->client_ = std::make_shared<ClientMemo>();
  return copy;
}

FlowHandler::ClientMemo& FlowHandler::memo() {
  if (!client_) client_ = std::make_shared<ClientMemo>();
  return *client_;
}

const std::string& FlowHandler::client_addr(const intercept::tcp::endpoint& peer) {
  ClientMemo& m = memo();
  if (m.peer != peer) {
    m.peer = peer;
    m.addr_text = socket_addr_text(peer);
    m.registered = false;
  }
  return m.addr_text;
}

void FlowHandler::register_client(const intercept::tcp::endpoint& peer) {
  client_addr(peer);
  // Addresses are never taken out of the status: once there, the connection asks no more.
  if (client_->registered) return;
  client_->registered = true;
  TrafficState& state = rec_.state();
  std::string ip = ip_text(peer);
  if (state.runtime_status.read()->client_ips.contains(ip)) return;
  bool added = false;
  {
    auto status = state.runtime_status.write();
    added = status->client_ips.insert(std::move(ip)).second;
  }
  if (added) state.emit(protocol::notify("status.changed", state.status_snapshot()));
}

void FlowHandler::begin_flow(const intercept::RequestContext& ctx, const intercept::Request& req,
                             const RequestRoad& road) {
  flows::FlowMeta meta;
  meta.client_addr = client_addr(ctx.client);
  meta.method = req.method;
  meta.scheme = road.client_url.scheme.empty() ? "http" : road.client_url.scheme;
  meta.host = host_of(road.client_url);
  meta.path = path_query_or_root(road.client_url);
  meta.mapping_id = road.mapping_id;
  meta.http_version = std::string(intercept::version_text(req.version));
  rec_.begin(std::move(meta), headers_vec(req.headers));
}

awaitable<intercept::RequestOutcome> FlowHandler::on_request(const intercept::RequestContext& ctx,
                                                             intercept::Request req) {
  // CONNECT goes straight to the interception decision: no mapping, no client, no flow.
  if (req.is_connect()) co_return std::move(req);
  TrafficState& state = rec_.state();

  RequestRoad road{req.uri, std::nullopt, {}};
  map_host(state, req, road, &memo().mapping);
  register_client(ctx.client);

  rec_.forget();
  ws_upgrade_ = false;
  if (!state.recording_paused.load()) begin_flow(ctx, req, road);

  if (state.cache_disabled.load()) strip_cache_validators(req.headers);

  if (is_ws_upgrade(req.headers)) {
    ws_upgrade_ = true;
    current_target_.reset();
    co_return std::move(req);
  }

  road.target = target_of(road.client_url, req.method);
  // The rules' and map-local's coroutines are entered only when some rule or breakpoint may
  // apply, and then from a coroutine of their own: its locals would make this frame, which every
  // request has, larger than the 1 KiB the per-thread frame cache takes.
  if (request_rules_idle(rec_) && state.map_local_list.idle()) {
    current_target_ = std::move(road.target);
  } else {
    auto answering = own_answer(req, road);
    if (auto answer = co_await std::move(answering)) co_return std::move(*answer);
  }

  // A mapped request keeps the "host" the client addressed, not the mapping target's; the
  // framework sends it, and its answer or failure comes back through the hooks below.
  if (road.mapping_id) {
    set_host_from_authority(req.headers, road.client_url);
    if (auto host = req.headers.get("host")) req.forward_host = std::string(*host);
  }
  req.body = rec_.tee_request(std::move(req.body));
  co_return std::move(req);
}

awaitable<std::optional<intercept::Response>> FlowHandler::own_answer(intercept::Request& req, RequestRoad& road) {
  std::optional<intercept::Response> answer;
  if (!request_rules_idle(rec_)) answer = co_await apply_request_rules(rec_, req, road);
  current_target_ = std::move(road.target);
  if (answer) co_return answer;
  if (rec_.state().map_local_list.idle()) co_return std::nullopt;
  auto local = co_await map_local_answer(rec_, *current_target_);
  if (!local) co_return std::nullopt;
  co_return co_await finish_response(std::move(local->response), local->body_usable);
}

awaitable<intercept::Response> FlowHandler::finish_response(intercept::Response resp, bool body_usable) {
  auto out = co_await rec_.finish(std::move(resp), *current_target_, body_usable);
  co_return std::move(out.response);
}

awaitable<intercept::Response> FlowHandler::on_response(const intercept::RequestContext&, intercept::Response resp) {
  // Without a target (a WebSocket upgrade) no rule applies, but the flow is still completed by
  // its response, whatever the status: an upgrade refused upstream must not stay open.
  if (!current_target_) co_return rec_.record_response(std::move(resp));
  if (auto plain = rec_.finish_untouched(resp, *current_target_)) co_return std::move(*plain);
  intercept::Response out = co_await finish_response(std::move(resp), true);
  co_return out;
}

awaitable<intercept::Response> FlowHandler::on_upstream_error(const intercept::RequestContext&, intercept::Error err) {
  // A forward that failed because its client left while sending the body is no upstream
  // failure: it gets the same record as when the client's leaving drops the exchange.
  protocol::FlowError error = intercept::kind_of(err) == intercept::ErrorKind::client_gone ? dropped_error()
                                                                                 : classify_legacy(err);
  rec_.fail(error);
  co_return bad_gateway(error);
}

// Both read locks at once: the mapping table's first, released last.
awaitable<bool> FlowHandler::should_intercept(const intercept::RequestContext&, const intercept::Request& connect) {
  TrafficState& state = rec_.state();
  bool intercept = false;
  {
    auto mappings = state.mapping_table.read();
    auto decrypt = state.decrypt_list.read();
    intercept = decision_for_connect(*mappings, *decrypt, connect.uri);
  }
  co_return intercept;
}

// Only the recording is done here, before the message is sent on; the notifications are
// emitted by `after_ws_message`, which follows at once for the same connection, so they keep the
// order of the records.
void FlowHandler::on_ws_message(const intercept::RequestContext&, intercept::WsDirection dir,
                                const intercept::WsMessage& msg) {
  if (!ws_upgrade_) return;
  ws_recorded_ = rec_.ws_message(dir, msg, rec_.state().recording_paused.load());
}

void FlowHandler::after_ws_message() {
  TrafficState& state = rec_.state();
  if (ws_recorded_.completed) state.emit(protocol::notify("flow.completed", *ws_recorded_.completed));
  if (ws_recorded_.message) state.emit(protocol::notify("flow.wsMessage", *ws_recorded_.message));
  ws_recorded_ = {};
}

}  // namespace kelvo::proxy
