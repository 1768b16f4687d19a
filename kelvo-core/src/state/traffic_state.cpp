#include "state/traffic_state.h"

#include <chrono>

namespace kelvo {

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TrafficState::TrafficState() : flow_store(flows::FlowStore::with_caps(kMaxFlows, kBodyCapBytes, kStoredBodyBudget)) {}

nlohmann::json TrafficState::status_snapshot() {
  RuntimeStatus copy = *runtime_status.read();
  std::size_t flows = flow_store.lock()->len();
  auto j = copy.to_json();
  j["flowCount"] = flows;
  return j;
}

}  // namespace kelvo
