#pragma once
// The owner of a begun flow's completion while its exchange runs. The exchange can be dropped
// at any await (the client closed or reset, the task was cancelled, the process is ending), and
// then no path of it runs to its end: the owner's destructor completes the flow instead, with the
// tee's drop record. Whoever completes the flow itself, or hands its completion on (to the
// response body's tee, which completes it when that body ends or is dropped), releases the owner.
//
// Completing is idempotent in the store (a completed flow is not completed again), so a late
// release is harmless; but the owner must be released before a tee takes over, because a direct
// completion wins over the tee's in-memory decode.
#include <atomic>
#include <cstdint>
#include <memory>

#include "state/traffic_state.h"

namespace kelvo::proxy {

class FlowEnd {
 public:
  FlowEnd(std::shared_ptr<TrafficState> state, std::uint64_t flow_id) : state_(std::move(state)), flow_id_(flow_id) {}
  FlowEnd(const FlowEnd&) = delete;
  FlowEnd& operator=(const FlowEnd&) = delete;
  // Runs on whichever thread drops the exchange, also at shutdown: it takes the store's lock
  // once and puts a line on the event bus, and never waits.
  ~FlowEnd();

  // The flow's completion is someone else's from now on. True when it was still this owner's.
  bool release() { return armed_.exchange(false); }

 private:
  std::shared_ptr<TrafficState> state_;
  std::uint64_t flow_id_;
  std::atomic<bool> armed_{true};
};

}  // namespace kelvo::proxy
