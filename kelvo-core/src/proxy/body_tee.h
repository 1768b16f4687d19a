#pragma once
// Copies a recorded body into the flow store while it streams on. The response-side tee also
// ends the flow: when its body ends, fails or is dropped it completes the flow and emits
// "flow.completed" (after an in-memory decode when the body has one known content coding).
// Data chunks pass unchanged; trailers pass on too (gRPC needs them) but are not stored.
#include <cstdint>
#include <memory>
#include <optional>

#include "intercept/body.h"
#include "state/traffic_state.h"

namespace kelvo::proxy {

intercept::Body tee_body(intercept::Body body, std::shared_ptr<TrafficState> state, std::uint64_t flow_id,
                         bool is_response, async::Executor ex);

// The error of a flow whose response was dropped before its end: its client went away.
protocol::FlowError dropped_error();

// Completes the flow and emits "flow.completed" when the store hands back its params.
void finalize_complete(TrafficState& state, std::uint64_t flow_id, std::optional<protocol::FlowError> error);

// Bodies decoded in memory at the same time.
inline constexpr std::size_t kDecodePermits = 2;

}  // namespace kelvo::proxy
