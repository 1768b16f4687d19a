#include "state/traffic_state.h"

namespace kelvo {

TrafficState::TrafficState() : flow_store(flows::FlowStore::with_caps(kMaxFlows, kBodyCapBytes, kStoredBodyBudget)) {}

nlohmann::json TrafficState::status_snapshot() {
  RuntimeStatus copy = *runtime_status.read();
  std::size_t flows = flow_store.lock()->len();
  auto j = copy.to_json();
  j["flowCount"] = flows;
  return j;
}

}  // namespace kelvo
