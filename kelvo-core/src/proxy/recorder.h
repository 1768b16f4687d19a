#pragma once
// The recording of one exchange, shared by the request hook, resend and the WebSocket relay:
// begin the flow, tag it, tee the request body, record the response head and tee its body
// (whose end completes the flow), complete it with an error, or record an upgrade's messages.
// Without a flow (recording paused) every step but `begin` passes through and records nothing.
//
// A begun flow's completion is owned by the recorder (a FlowEnd, shared by its copies) until the
// response body's tee takes it over, `fail` completes it or an upgrade's first message does: an
// exchange dropped before any of these (its client left, its task ended, a relay that carried
// no message ended) completes the flow with the tee's drop record.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "intercept/message.h"
#include "intercept/ws_message.h"
#include "proxy/flow_end.h"
#include "proxy/target.h"
#include "proxy/response_transforms.h"
#include "protocol/messages.h"

namespace kelvo::proxy {

class Recorder {
 public:
  // `finalize_ex` runs the flows' finalisation (the in-memory decode), away from the I/O threads.
  Recorder(std::shared_ptr<TrafficState> state, async::Executor finalize_ex)
      : state_(std::move(state)), ex_(std::move(finalize_ex)) {}

  TrafficState& state() const { return *state_; }
  std::optional<std::uint64_t> flow() const { return flow_; }
  bool recorded() const { return flow_.has_value(); }

  // Records a new flow and emits "flow.began" (after the store's lock is released).
  std::uint64_t begin(flows::FlowMeta meta, protocol::HeaderPairs headers);
  // The next request of the same copy starts unrecorded.
  void forget() {
    flow_.reset();
    end_.reset();
  }

  void mark(std::string_view tag) const;
  intercept::Body tee_request(intercept::Body body) const;
  // Records the final head and tees the body; the flow completes when that body ends.
  intercept::Response record_response(intercept::Response resp) const;
  // Completes the flow with `error` and emits "flow.completed".
  void fail(const protocol::FlowError& error) const;

  // What one relayed WebSocket message recorded, for the caller to announce.
  struct WsRecorded {
    std::optional<protocol::FlowCompleted> completed;
    std::optional<protocol::FlowWsMessage> message;
  };
  // A message of this flow's accepted upgrade. The first one completes the flow with 101 (no
  // response hook runs for an accepted upgrade); each is recorded unless `paused`. Emits
  // nothing: the relay announces it once the message is on its way.
  WsRecorded ws_message(intercept::WsDirection dir, const intercept::WsMessage& msg, bool paused) const;

  // The response path of an answer: rules and the response breakpoint, then the record. An
  // aborted breakpoint's 502 comes back unrecorded (its flow is already completed).
  awaitable<TransformOutcome> finish(intercept::Response resp, const TargetCtx& target, bool body_usable) const;
  // The same without a coroutine when no rule or breakpoint can touch the answer (the usual
  // case); nullopt, with `resp` untouched, otherwise.
  std::optional<intercept::Response> finish_untouched(intercept::Response& resp, const TargetCtx& target) const;

 private:
  std::shared_ptr<TrafficState> state_;
  async::Executor ex_;
  std::optional<std::uint64_t> flow_;
  std::shared_ptr<FlowEnd> end_;  // set with the flow
};

}  // namespace kelvo::proxy
