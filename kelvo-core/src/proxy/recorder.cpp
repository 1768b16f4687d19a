#include "proxy/recorder.h"

#include "proxy/body_tee.h"
#include "proxy/header_tools.h"
#include "proxy/ws_preview.h"
#include "protocol/protocol.h"

namespace kelvo::proxy {

std::uint64_t Recorder::begin(flows::FlowMeta meta, protocol::HeaderPairs headers) {
  flows::NewFlow fresh = flows::FlowStore::prepare(std::move(meta), std::move(headers));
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
  // A request without a body (most of them) has nothing to record: no tee, so the framework
  // still sees a body that is known to be over.
  if (!flow_ || body.is_end()) return body;
  return tee_body(std::move(body), state_, *flow_, false, ex_);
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
  resp.body = tee_body(std::move(resp.body), state_, *flow_, true, ex_);
  return resp;
}

void Recorder::fail(const protocol::FlowError& error) const {
  if (!flow_) return;
  end_->release();
  finalize_complete(*state_, *flow_, error);
}

Recorder::WsRecorded Recorder::ws_message(intercept::WsDirection dir, const intercept::WsMessage& msg,
                                           bool paused) const {
  WsRecorded out;
  if (!flow_) return out;
  const bool first = end_->release();
  if (!first && paused) return out;
  std::optional<WsPreview> preview;
  if (!paused) preview = ws_preview(msg);  // built before the lock: every proxy thread takes it
  auto store = state_->flow_store.lock();
  if (first) {
    store->set_response(*flow_, 101, "HTTP/1.1", {});
    out.completed = store->complete(*flow_, std::nullopt);
  }
  if (preview) {
    std::string dir_text = dir == intercept::WsDirection::client_to_server ? "c2s" : "s2c";
    out.message = store->ws_message(*flow_, std::move(dir_text), std::move(preview->preview), preview->size);
  }
  return out;
}

awaitable<TransformOutcome> Recorder::finish(intercept::Response resp, const TargetCtx& target, bool body_usable) const {
  auto out = co_await apply_resp_transforms(flow_, std::move(resp), *state_, target, body_usable);
  if (!out.aborted) out.response = record_response(std::move(out.response));
  co_return out;
}

std::optional<intercept::Response> Recorder::finish_untouched(intercept::Response& resp, const TargetCtx& target) const {
  if (!passes_untouched(flow_, resp, *state_, target)) return std::nullopt;
  return record_response(std::move(resp));
}

}  // namespace kelvo::proxy
