// The request hook: the first thing done with every request. Maps the host, registers the
// client, records the flow, applies request rules, answers from a local file or forwards.
// Rules, flow records and TargetCtx use the URL as the client sent it, before mapping.
#include "proxy/body_tee.h"
#include "proxy/breakpoint_seam.h"
#include "proxy/handler.h"
#include "proxy/header_tools.h"
#include "proxy/map_local.h"
#include "protocol/protocol.h"

namespace kelvo::proxy {
namespace {

// The mapped URI and the mapping id, when a mapping applies to the client URL.
std::optional<RewrittenUri> mapped(AppState& state, const intercept::Uri& client_url) {
  auto table = state.mapping_table.read();
  return table->rewrite(client_url.to_string());
}

TargetCtx target_of(const intercept::Uri& client_url, const std::string& method) {
  return TargetCtx{host_of(client_url), path_or_root(client_url), method, client_url.to_string()};
}

}  // namespace

void FlowHandler::register_client(const intercept::tcp::endpoint& peer) {
  bool added = false;
  {
    auto status = state_->runtime_status.write();
    added = status->client_ips.insert(ip_text(peer)).second;
  }
  if (added) state_->emit(protocol::notify("status.changed", state_->status_snapshot()));
}

void FlowHandler::begin_flow(const intercept::RequestContext& ctx, const intercept::Request& req,
                             const intercept::Uri& client_url, const std::optional<std::string>& mapping_id) {
  FlowMeta meta;
  meta.client_addr = socket_addr_text(ctx.client);
  meta.method = req.method;
  meta.scheme = client_url.scheme.empty() ? "http" : client_url.scheme;
  meta.host = host_of(client_url);
  meta.path = path_query_or_root(client_url);
  meta.mapping_id = mapping_id;
  meta.http_version = std::string(intercept::version_text(req.version));
  protocol::FlowBegan began;
  {
    auto store = state_->flow_store.lock();
    began = store->begin(std::move(meta), headers_vec(req.headers));
  }
  current_flow_ = began.flow_id;
  state_->emit(protocol::notify("flow.began", began));
}

void FlowHandler::mark(std::string_view tag) {
  if (!current_flow_) return;
  auto store = state_->flow_store.lock();
  store->mark_modified(*current_flow_, tag);
}

awaitable<intercept::RequestOutcome> FlowHandler::on_request(const intercept::RequestContext& ctx,
                                                             intercept::Request req) {
  // CONNECT goes straight to the interception decision: no mapping, no client, no flow.
  if (req.is_connect()) co_return std::move(req);

  intercept::Uri client_url = req.uri;
  std::optional<std::string> mapping_id;
  if (auto m = mapped(*state_, client_url)) {
    if (auto uri = intercept::Uri::parse(m->uri)) {
      req.uri = std::move(*uri);
      mapping_id = m->mapping_id;
    }
  }

  register_client(ctx.client);

  current_flow_.reset();
  if (!state_->recording_paused.load()) begin_flow(ctx, req, client_url, mapping_id);
  const bool recorded = current_flow_.has_value();

  if (state_->cache_disabled.load()) strip_cache_validators(req.headers);

  if (is_ws_upgrade(req.headers)) {
    if (recorded) {
      auto flows = ws_flows_->lock();
      if (flows->size() >= 1024) flows->clear();
      (*flows)[socket_addr_text(ctx.client)] = *current_flow_;
    }
    current_target_.reset();
    co_return std::move(req);
  }

  current_target_ = target_of(client_url, req.method);

  std::vector<std::string> rewritten;
  {
    auto rules = state_->rewrite_list.read();
    rewritten = rules->apply_request_headers(current_target_->host, current_target_->path, req.method, req.headers);
  }
  for (const auto& id : rewritten) mark("rewrite:" + id);

  if (recorded) {
    bool wants = false;
    {
      auto bps = state_->breakpoint_list.read();
      wants = bps->wants_request_break(current_target_->host, current_target_->path, req.method);
    }
    if (wants) {
      auto held = co_await request_breakpoint_step(*state_, req, client_url, *current_flow_);
      if (held.answer) co_return std::move(*held.answer);
      if (held.url_edited) {
        client_url = req.uri;
        mapping_id.reset();
        if (auto m = mapped(*state_, client_url)) {
          if (auto uri = intercept::Uri::parse(m->uri)) {
            req.uri = std::move(*uri);
            mapping_id = m->mapping_id;
          }
        }
      }
      current_target_ = target_of(client_url, req.method);
    }
  }

  std::optional<MapLocalRule> local;
  {
    auto rules = state_->map_local_list.read();
    local = rules->find(current_target_->host, current_target_->path, req.method);
  }
  if (local) {
    mark("mapLocal:" + local->id);
    auto answer = co_await local_response(*local);
    intercept::Response out = co_await finish_response(std::move(answer.response), answer.body_usable);
    co_return std::move(out);
  }

  if (mapping_id) {
    intercept::Response out = co_await mapped_forward(std::move(req), client_url);
    co_return std::move(out);
  }

  if (recorded) req.body = body_tee::tee(std::move(req.body), state_, *current_flow_, false, ex_);
  co_return std::move(req);
}

}  // namespace kelvo::proxy
