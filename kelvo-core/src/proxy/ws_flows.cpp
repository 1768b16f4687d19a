#include "proxy/ws_flows.h"

namespace kelvo::proxy {

WsFlowEntry::WsFlowEntry(std::shared_ptr<WsFlows> flows, std::string key, std::uint64_t flow_id)
    : flows_(std::move(flows)), key_(std::move(key)), flow_id_(flow_id) {
  auto map = flows_->lock();
  if (map->size() >= kMaxEntries) map->clear();
  (*map)[key_] = flow_id_;
}

WsFlowEntry::~WsFlowEntry() {
  auto map = flows_->lock();
  auto it = map->find(key_);
  if (it != map->end() && it->second == flow_id_) map->erase(it);
}

}  // namespace kelvo::proxy
