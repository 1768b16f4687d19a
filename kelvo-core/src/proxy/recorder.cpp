#include "proxy/recorder.h"

#include "proxy/body_tee.h"
#include "proxy/breakpoint_hold.h"
#include "proxy/header_tools.h"
#include "protocol/protocol.h"

namespace kelvo::proxy {

std::uint64_t Recorder::begin(FlowMeta meta, protocol::HeaderPairs headers) {
  NewFlow fresh = FlowStore::prepare(std::move(meta), std::move(headers));
  protocol::FlowBegan began;
  {
    auto store = state_->flow_store.lock();
    began = store->begin(fresh);
  }
  fresh.evicted.reset();  // freed here, not under the lock
  flow_ = began.flow_id;
  end_ = std::make_shared<FlowEnd>(state_, began.flow_id);
  state_->emit(protocol::notify("flow.began", began));
  return began.flow_id;
}

void Recorder::mark(std::string_view tag) const {
  if (!flow_) return;
  auto store = state_->flow_store.lock();
  store->mark_modified(*flow_, tag);
}

intercept::Body Recorder::tee_request(intercept::Body body) const {
  if (!flow_) return body;
  return body_tee::tee(std::move(body), state_, *flow_, false, ex_);
}

intercept::Response Recorder::record_response(intercept::Response resp) const {
  if (!flow_) return resp;
  // Built before the lock: every proxy thread takes it.
  auto headers = headers_vec(resp.headers);
  std::string version(intercept::version_text(resp.version));
  {
    auto store = state_->flow_store.lock();
    store->set_response(*flow_, static_cast<std::uint16_t>(resp.status), std::move(version), std::move(headers));
  }
  end_->release();  // before the tee: its decode must not lose to a drop record
  resp.body = body_tee::tee(std::move(resp.body), state_, *flow_, true, ex_);
  return resp;
}

void Recorder::fail(const FlowError& error) const {
  if (!flow_) return;
  end_->release();
  body_tee::finalize_complete(*state_, *flow_, error);
}

awaitable<TransformOutcome> Recorder::finish(intercept::Response resp, const TargetCtx& target, bool body_usable) const {
  auto out = co_await apply_resp_transforms(flow_, std::move(resp), *state_, target, body_usable);
  if (!out.aborted) out.response = record_response(std::move(out.response));
  co_return out;
}

TargetCtx target_of(const intercept::Uri& client_url, const std::string& method) {
  return TargetCtx{host_of(client_url), path_or_root(client_url), method, client_url.to_string()};
}

void map_host(AppState& state, intercept::Request& req, RequestRoad& road, MappingMemo* memo) {
  road.mapping_id.reset();
  const intercept::Uri& url = road.client_url;
  // Put together from the parts, not printed and parsed again: this runs for every request.
  // A target that is neither a path nor a query ("*") is not mapped.
  if (!url.has_authority() || !(url.path_and_query.empty() || url.path_and_query.front() == '/' ||
                                url.path_and_query.front() == '?'))
    return;
  // The version is read before the table: a replacement in between is seen next time.
  MappingMemo once;
  if (!memo) memo = &once;
  const std::string_view host = url.host();
  const std::uint64_t version = state.mapping_table.version();
  if (!memo->valid || memo->version != version || memo->host != host) {
    auto table = state.mapping_table.read();
    const Target* t = table->target_for(host);
    memo->target = t ? std::optional<Target>(*t) : std::nullopt;
    memo->host.assign(host);
    memo->version = version;
    memo->valid = true;
  }
  if (!memo->target) return;
  intercept::Uri mapped;
  mapped.scheme = memo->target->scheme;
  mapped.authority = memo->target->authority;
  road.mapping_id = memo->target->mapping_id;
  mapped.path_and_query = url.path_and_query.empty() ? "/" : url.path_and_query;
  req.uri = std::move(mapped);
}

awaitable<std::optional<intercept::Response>> apply_request_rules(const Recorder& rec, intercept::Request& req,
                                                                  RequestRoad& road) {
  AppState& state = rec.state();
  if (!state.rewrite_list.idle()) {
    std::vector<std::string> rewritten;
    {
      auto rules = state.rewrite_list.read();
      rewritten = rules->apply_request_headers(road.target.host, road.target.path, req.method, req.headers);
    }
    for (const auto& id : rewritten) rec.mark("rewrite:" + id);
  }

  if (!rec.recorded() || state.breakpoint_list.idle()) co_return std::nullopt;
  bool wants = false;
  {
    auto bps = state.breakpoint_list.read();
    wants = bps->wants_request_break(road.target.host, road.target.path, req.method);
  }
  if (!wants) co_return std::nullopt;
  auto held = co_await hold_request_breakpoint(state, req, road.client_url, *rec.flow());
  if (held.answer) co_return std::move(held.answer);
  if (held.url_edited) {
    road.client_url = req.uri;
    map_host(state, req, road);
  }
  road.target = target_of(road.client_url, req.method);
  co_return std::nullopt;
}

awaitable<std::optional<LocalAnswer>> map_local_answer(const Recorder& rec, const TargetCtx& target) {
  if (rec.state().map_local_list.idle()) co_return std::nullopt;
  std::optional<MapLocalRule> local;
  {
    auto rules = rec.state().map_local_list.read();
    local = rules->find(target.host, target.path, target.method);
  }
  if (!local) co_return std::nullopt;
  rec.mark("mapLocal:" + local->id);
  auto answer = co_await local_response(*local);
  co_return std::move(answer);
}

}  // namespace kelvo::proxy
