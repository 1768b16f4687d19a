#include "proxy/body_tee.h"

#include "body/decode.h"
#include "proxy/decode_permits.h"
#include "protocol/protocol.h"

namespace kelvo::proxy {
namespace {

using intercept::Body;
using intercept::Frame;

// Completes the flow if the finalisation task ends without doing so (dropped before it ran).
struct FinalizeGuard {
  std::optional<protocol::FlowError> error;
  std::shared_ptr<TrafficState> state;
  std::uint64_t flow_id = 0;
  bool armed = true;

  FinalizeGuard(std::optional<protocol::FlowError> e, std::shared_ptr<TrafficState> s, std::uint64_t id)
      : error(std::move(e)), state(std::move(s)), flow_id(id) {}
  FinalizeGuard(FinalizeGuard&& o) noexcept
      : error(std::move(o.error)), state(std::move(o.state)), flow_id(o.flow_id), armed(o.armed) {
    o.armed = false;
  }
  FinalizeGuard(const FinalizeGuard&) = delete;
  ~FinalizeGuard() {
    if (armed && state) finalize_complete(*state, flow_id, error);
  }
};

// A read cancelled by its reader, who is dropping the body (a client gone, a drain given up):
// that is a drop, not a failure of the body.
bool cancelled(const intercept::Error& e) {
  for (const intercept::Error* c = &e; c; c = c->cause())
    if (c->io_code() && *c->io_code() == std::errc::operation_canceled) return true;
  return false;
}

// The guard is a parameter so that it lives in the coroutine frame even if the task never runs.
intercept::awaitable<void> finalize_task(FinalizeGuard guard, flows::FinalizeTicket ticket) {
  auto permit = co_await DecodePermits::acquire(kDecodePermits);
  std::optional<std::string> raw;
  {
    auto store = guard.state->flow_store.lock();
    raw = store->clone_raw_resp(ticket.flow_id);
  }
  if (raw) {
    std::string coding = ticket.encoding;
    auto decoded = co_await body::decode_in_memory(std::move(coding), std::move(*raw), kBodyCapBytes);
    if (decoded) {
      flows::trim_slack(*decoded);
      auto store = guard.state->flow_store.lock();
      store->commit_decoded(ticket.flow_id, ticket.encoding, std::move(*decoded));
    }
  }
  guard.armed = false;
  finalize_complete(*guard.state, ticket.flow_id, ticket.error);
}

class TeeSource final : public intercept::BodySource {
 public:
  TeeSource(Body inner, std::shared_ptr<TrafficState> state, std::uint64_t flow_id, bool is_response,
            async::Executor ex)
      : inner_(std::move(inner)), state_(std::move(state)), flow_id_(flow_id), is_response_(is_response), ex_(std::move(ex)) {}

  // The drop record (two strings, one on the heap) is built only for a response body that did
  // not end: every exchange destroys two tees, and the request side's end takes no record.
  ~TeeSource() override {
    if (!finished_) finish(is_response_ ? std::optional(dropped_error()) : std::nullopt);
  }

  intercept::awaitable<Frame> next() override {
    Frame f = co_await inner_.next();
    switch (f.kind) {
      case Frame::Kind::data: record(f.data); break;
      case Frame::Kind::trailers: break;
      case Frame::Kind::end: finish(std::nullopt); break;
      case Frame::Kind::error: finish(cancelled(f.error) ? dropped_error() : protocol::FlowError{"stream_error", f.error.to_string()}); break;
    }
    co_return f;
  }

  std::optional<std::uint64_t> exact_size() const override { return inner_.exact_size(); }

 private:
  // The last chunk of a response of known length waits for the end, which follows it at once,
  // so that both reach the store under one lock (every proxy thread takes that lock). Chunks
  // are copied before the lock is taken; once the store keeps no more, only counted.
  void record(const std::string& data) {
    if (is_response_ && held_.empty() && keeps_ && inner_.exact_size() == std::optional<std::uint64_t>(0)) {
      held_ = data;
      return;
    }
    std::string copy;
    if (keeps_) copy = data;
    const auto to_come = inner_.exact_size();
    if (!to_come) unsized_ = true;
    auto store = state_->flow_store.lock();
    if (!held_.empty()) {
      keeps_ = store->append_owned(flow_id_, is_response_, std::move(held_));
      held_.clear();
    }
    if (keeps_) {
      keeps_ = store->append_owned(flow_id_, is_response_, std::move(copy), to_come.value_or(0));
    } else {
      store->append_body(flow_id_, is_response_, std::string_view(data));
    }
  }

  // Only the first end of a response-side tee acts.
  void finish(std::optional<protocol::FlowError> error) {
    const bool was = finished_;
    finished_ = true;
    if (was) return;
    if (!is_response_) {
      if (unsized_) state_->flow_store.lock()->settle_body(flow_id_, false);
      return;
    }
    flows::BodyEnd end;
    {
      auto store = state_->flow_store.lock();
      if (!held_.empty()) store->append_owned(flow_id_, is_response_, std::move(held_));
      if (unsized_) store->settle_body(flow_id_, true);
      end = store->end_body(flow_id_, std::move(error));
    }
    std::string().swap(held_);
    if (end.completed) state_->emit(protocol::notify("flow.completed", *end.completed));
    if (!end.ticket) return;
    FinalizeGuard guard(end.ticket->error, state_, flow_id_);
    async::asio::co_spawn(ex_, finalize_task(std::move(guard), std::move(*end.ticket)), async::asio::detached);
  }

  Body inner_;
  std::shared_ptr<TrafficState> state_;
  std::uint64_t flow_id_;
  bool is_response_;
  async::Executor ex_;
  bool finished_ = false;
  bool keeps_ = true;  // the store still takes this body's bytes
  bool unsized_ = false;  // bytes were stored without knowing how many follow
  std::string held_;   // response side: the last chunk, not stored yet
};

}  // namespace

Body tee_body(Body body, std::shared_ptr<TrafficState> state, std::uint64_t flow_id, bool is_response,
              async::Executor ex) {
  return Body::from_source(std::make_unique<TeeSource>(std::move(body), std::move(state), flow_id, is_response, std::move(ex)));
}

protocol::FlowError dropped_error() { return protocol::FlowError{"aborted", "connection closed before body finished"}; }

void finalize_complete(TrafficState& state, std::uint64_t flow_id, std::optional<protocol::FlowError> error) {
  std::optional<protocol::FlowCompleted> done;
  {
    auto store = state.flow_store.lock();
    done = store->complete(flow_id, std::move(error));
  }
  if (done) state.emit(protocol::notify("flow.completed", *done));
}

}  // namespace kelvo::proxy
